#pragma once
// OneRow: one row of a pin, as an action sees it.
//
// A row is an array of pointers to encoded column values (host/ColumnValue.h) plus a pointer
// to its pin's description (RowMeta). Nothing is copied when a row passes through an action:
// output rows receive the input's pointers.
//
// Lifetimes:
//  - A row returned by ActionItem::getNextRowFromInPin, and the values it points at, stay
//    valid until the next read of that pin.
//  - An output row (getOutputRowForOutputPin) belongs to the engine; the engine copies its
//    values when the action calls setRowReadyForOutput, so they need only live until then.
//  - The description a row points at lives as long as the row it came from: an input pin's
//    description lives for the run. copyFrom shares the source's description; the first
//    set* call on a row gives it a private copy.
//
// Thread safety: a row is used by one thread. The description pointer is atomic so that a
// clone may read the master's output description while the master runs on.

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/MetaInfo.h"

class RowBuffer;

class OneRow {
 public:
  OneRow();
  explicit OneRow(const RowMeta* meta);
  ~OneRow();
  OneRow(const OneRow&) = delete;
  OneRow& operator=(const OneRow&) = delete;

  // --- values
  char** getAllColForWrite() { return cols_; }
  char* const* columns() const { return cols_; }
  int count() const { return count_; }
  const char* colPtr(int i) const { return cols_[i]; }
  void setCol(int i, const char* value) { cols_[i] = const_cast<char*>(value); }
  // Points column i at the shared null value of its meta-type.
  void setNull(int i);
  // Encodes a text (or the decimal text of a number) into `arena` and points column i at it.
  void setColAsString(int i, const QString& text, RowBuffer* arena);
  void setColAsString(int i, std::int64_t number, RowBuffer* arena);
  // Bytes of the encoded value of column i.
  int totalLengthField(int i) const;
  bool isNull(int i) const;

  // Text form: K unsigned decimal, F shortest round-trip form (inf, -inf, nan), U the text.
  // Null gives a null QString. `arena` is unused: the text is returned by value.
  QString col(int i, RowBuffer* arena = nullptr) const;
  // K as unsigned, F as is, U through the number parser; null gives the F null (NaN).
  double colAsDouble(int i) const;
  // K as is; F truncated when it fits in 0..4294967294; U parsed likewise; else 4294967295.
  std::uint32_t colAsKey(int i) const;
  // A text equal for equal values, different for different ones within a meta-type; the
  // null of any meta-type gives the one-character text U+0000.
  QString colForHash(int i) const;

  // --- description
  const RowMeta& meta() const { return *meta_.load(std::memory_order_relaxed); }
  const RowMeta* metaPtr() const { return meta_.load(std::memory_order_relaxed); }
  const QString& colName(int i) const { return meta().names[i]; }
  int getIndexOfColumn(const QString& name) const { return meta().indexOf(name); }
  char getMetaType(int i) const { return meta().metas[i].type; }
  const std::vector<MetaInfo>& vMetaData() const { return meta().metas; }
  const std::vector<SortInfos>& sortInfos() const { return meta().sorts; }
  std::vector<SortInfos> getSortInfosDeep() const { return meta().sorts; }
  QStringList getColNamesDeep() const;
  std::vector<MetaInfo> getMetaDataDeep() const { return meta().metas; }

  // Sets the column count of the row and its description; new columns are 'U', unnamed,
  // and point at the U null.
  void setNumberOfColumns(int n);
  void setColName(int i, const QString& name);
  void setMetaType(int i, MetaInfo m);
  void setMetaData(const std::vector<MetaInfo>& metas);
  void setSortInfos(const std::vector<SortInfos>& sorts);
  // Takes the other row's pointers and shares its description.
  void copyFrom(const OneRow& other);
  // Takes a private copy of the other row's description and its column count; the values
  // are set to the nulls of their meta-types.
  void copyDescriptionFrom(const OneRow& other);
  // Points this row at a description owned elsewhere (engine use).
  void bindMeta(const RowMeta* meta);
  // Points this row at an external pointer array of `count` columns (engine use).
  void bindColumns(char** cols, int count) {
    cols_ = cols;
    count_ = count;
  }

  // Serialises the values (not the description) into `out`; initFromBuffer restores them
  // into `arena`-backed storage and points the row at it. The row must keep its description.
  void storeInBuffer(std::vector<char>* out) const;
  bool initFromBuffer(const char* data, std::size_t size, RowBuffer* arena);

 private:
  RowMeta& mutableMeta();
  void ensureOwnColumns(int n);

  char** cols_ = nullptr;
  int count_ = 0;
  std::vector<char*> ownCols_;
  std::atomic<const RowMeta*> meta_;
  std::unique_ptr<RowMeta> ownMeta_;
};
