// The compress (.Z) kind: a decoder of the Unix compress format, written here rather than
// taken from libarchive so that .Z files need no library loaded at run time, and so that the
// header rules below are checked exactly as stated.
//
// Format:
//   file   := 0x1F 0x9D flags code*
//   flags  := bits 0-4 the largest code width (9..16), bit 7 block mode, bits 5-6 zero
//   code   := n bits, least significant bit first, n starting at 9
// Codes 0-255 are bytes; with block mode, code 256 clears the table. Each code adds the
// previous code's string plus the first byte of its own to the table; the width grows by one
// when the next free code passes 2^n - 1, up to the largest width. The writer emits codes in
// groups of eight (n bytes); on a width change and after a clear the reader skips to the end
// of the current group.

#include <algorithm>
#include <memory>
#include <vector>

#include "io/ByteStream.h"
#include "io/PlainFile.h"
#include "io/SourceReader.h"

namespace kestrilo::io {

namespace {

constexpr int kInitialBits = 9;
constexpr int kMaxBits = 16;
constexpr unsigned kClearCode = 256;
constexpr std::size_t kInputBuffer = 64 * 1024;

class CompressReader : public SourceReader {
 public:
  bool open(const QString& path, QString* error) {
    path_ = path;
    if (!file_.open(path, error) || !start(error)) {
      *error = cannotOpenMessage(path);
      return false;
    }
    return true;
  }

  std::int64_t read(char* buffer, std::size_t n, QString* error) override {
    std::size_t got = 0;
    while (got < n) {
      if (pending_ == stackTop_) {
        if (ended_) break;
        if (!decodeNext(error)) return -1;
        continue;
      }
      const std::size_t k = std::min(n - got, stackTop_ - pending_);
      std::copy_n(stack_.data() + pending_, k, buffer + got);
      pending_ += k;
      got += k;
    }
    return static_cast<std::int64_t>(got);
  }

  bool seek(std::int64_t position, QString* error) override {
    if (!file_.seek(0, error) || !start(error)) {
      if (error->isEmpty()) *error = QString("%1: cannot restart the compressed data").arg(path_);
      return false;
    }
    return discardBytes(position,
                        [&](char* buffer, std::size_t size) { return read(buffer, size, error); });
  }

  double progress(std::int64_t, double totalSize) const override {
    const double consumed =
        static_cast<double>(file_.position()) - static_cast<double>(inputEnd_ - inputPos_);
    return totalSize > 0 ? consumed / totalSize : 0.0;
  }

 private:
  // Reads and checks the header; resets the decoder.
  bool start(QString* error) {
    inputPos_ = inputEnd_ = 0;
    bitBuffer_ = 0;
    bitCount_ = 0;
    input_.resize(kInputBuffer);
    unsigned char header[3];
    std::int64_t r = file_.read(reinterpret_cast<char*>(header), 3, error);
    if (r != 3 || header[0] != 0x1F || header[1] != 0x9D || (header[2] & 0x60) != 0) return false;
    maxBits_ = header[2] & 0x1F;
    blockMode_ = (header[2] & 0x80) != 0;
    if (maxBits_ < kInitialBits || maxBits_ > kMaxBits) return false;
    prefix_.assign(std::size_t{1} << maxBits_, 0);
    suffix_.assign(std::size_t{1} << maxBits_, 0);
    for (unsigned c = 0; c < 256; ++c) suffix_[c] = static_cast<unsigned char>(c);
    stack_.resize((std::size_t{1} << maxBits_) + 1);
    pending_ = stackTop_ = 0;
    bits_ = kInitialBits;
    maxCode_ = (1u << bits_) - 1;
    maxMaxCode_ = 1u << maxBits_;
    freeEntry_ = blockMode_ ? 257 : 256;
    oldCode_ = -1;
    codesInGroup_ = 0;
    ended_ = false;
    return true;
  }

  // The next code of the current width into *code; false at the end of the data.
  bool nextCode(unsigned* code, QString* error, bool* failed) {
    while (bitCount_ < bits_) {
      if (inputPos_ == inputEnd_) {
        std::int64_t r = file_.read(reinterpret_cast<char*>(input_.data()), input_.size(), error);
        if (r < 0) {
          *failed = true;
          return false;
        }
        if (r == 0) return false;  // fewer bits than a code: the padding of the last group
        inputPos_ = 0;
        inputEnd_ = static_cast<std::size_t>(r);
      }
      bitBuffer_ |= static_cast<std::uint32_t>(input_[inputPos_++]) << bitCount_;
      bitCount_ += 8;
    }
    *code = bitBuffer_ & ((1u << bits_) - 1);
    bitBuffer_ >>= bits_;
    bitCount_ -= bits_;
    ++codesInGroup_;
    return true;
  }

  // Skips the rest of the current group of eight codes.
  bool skipGroup(QString* error, bool* failed) {
    while (codesInGroup_ % 8 != 0) {
      unsigned ignored;
      if (!nextCode(&ignored, error, failed)) return !*failed;
    }
    codesInGroup_ = 0;
    return true;
  }

  bool corrupt(QString* error) {
    *error = QString("%1: the compressed (.Z) data is corrupted").arg(path_);
    return false;
  }

  // Decodes one code's string onto the stack; at the end of the data sets ended_.
  bool decodeNext(QString* error) {
    bool failed = false;
    for (;;) {
      if (freeEntry_ > maxCode_ && bits_ < maxBits_) {
        if (!skipGroup(error, &failed)) return false;
        ++bits_;
        maxCode_ = bits_ == maxBits_ ? maxMaxCode_ : (1u << bits_) - 1;
      }
      unsigned code;
      if (!nextCode(&code, error, &failed)) {
        if (failed) return false;
        ended_ = true;
        pending_ = stackTop_ = 0;
        return true;
      }
      if (oldCode_ < 0) {
        if (code >= 256) return corrupt(error);
        oldCode_ = static_cast<int>(code);
        finalChar_ = static_cast<unsigned char>(code);
        stack_[0] = finalChar_;
        pending_ = 0;
        stackTop_ = 1;
        return true;
      }
      if (code == kClearCode && blockMode_) {
        if (!skipGroup(error, &failed)) return false;
        freeEntry_ = 256;  // the first code after a clear takes slot 256, never used
        bits_ = kInitialBits;
        maxCode_ = (1u << bits_) - 1;
        continue;
      }
      const unsigned inCode = code;
      // Strings are built from the end of the stack towards its start.
      std::size_t top = stack_.size();
      if (code >= freeEntry_) {
        if (code > freeEntry_) return corrupt(error);
        stack_[--top] = finalChar_;
        code = static_cast<unsigned>(oldCode_);
      }
      while (code >= 256) {
        if (top <= 1) return corrupt(error);
        stack_[--top] = suffix_[code];
        code = prefix_[code];
      }
      finalChar_ = suffix_[code];
      stack_[--top] = finalChar_;
      if (freeEntry_ < maxMaxCode_) {
        prefix_[freeEntry_] = static_cast<std::uint16_t>(oldCode_);
        suffix_[freeEntry_] = finalChar_;
        ++freeEntry_;
      }
      oldCode_ = static_cast<int>(inCode);
      pending_ = top;
      stackTop_ = stack_.size();
      return true;
    }
  }

  QString path_;
  PlainFile file_;
  std::vector<unsigned char> input_;
  std::size_t inputPos_ = 0;
  std::size_t inputEnd_ = 0;
  std::uint32_t bitBuffer_ = 0;
  int bitCount_ = 0;

  int maxBits_ = kMaxBits;
  bool blockMode_ = true;
  int bits_ = kInitialBits;
  unsigned maxCode_ = 0;
  unsigned maxMaxCode_ = 0;
  unsigned freeEntry_ = 0;
  int oldCode_ = -1;
  unsigned char finalChar_ = 0;
  unsigned codesInGroup_ = 0;
  bool ended_ = false;

  std::vector<std::uint16_t> prefix_;
  std::vector<unsigned char> suffix_;
  std::vector<unsigned char> stack_;  // the current string: [pending_, stackTop_)
  std::size_t pending_ = 0;
  std::size_t stackTop_ = 0;
};

}  // namespace

std::unique_ptr<SourceReader> openCompressReader(const QString& path, QString* error) {
  auto reader = std::make_unique<CompressReader>();
  if (!reader->open(path, error)) return nullptr;
  return reader;
}

}  // namespace kestrilo::io
