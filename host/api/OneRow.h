#pragma once
// OneRow: one row of a pin, as an action sees it.
//
// A row is an array of pointers to encoded column values (host/api/ColumnValue.h) plus a pointer
// to its pin's description (RowMeta). Nothing is copied when a row passes through an action:
// output rows receive the input's pointers.
//
// Lifetimes:
//  - A row returned by ActionItem::getNextRowFromInPin, and the values it points at, stay
//    valid until the next read of that pin.
//  - An output row (getOutputRowForOutputPin) belongs to the engine; the engine copies its
//    values when the action calls setRowReadyForOutput, so they need only live until then.
//  - The description a row points at lives as long as the row it came from: an input pin's
//    description lives for the run. copyFrom shares the source's description (and keeps it
//    alive when the source owns it); the first set* call after that gives this row a private
//    copy and never touches the source's. A row's own description is changed in place only
//    while no other row shares it.
//
// Value semantics of the readers (i is a column index, 0 <= i < count()):
//   meta-type        col(i)                    colAsDouble(i, &ok)     colAsKey(i, &ok)
//   K v              unsigned decimal of v     v                       v
//   K null           null QString              F null                  4294967295
//   F d (not null)   shortest round-trip text  d (any NaN kept)        d when d is a whole
//                    of d: "inf", "-inf",                              number in
//                    "nan" (every NaN), "-0"                           0..4294967294, else
//                                                                      4294967295, ok false
//   F null           null QString              F null                  4294967295
//   U text           the text                  QString::toDouble of    as F on colAsDouble
//                                              the text (C locale,     of the text; a text
//                                              blanks around allowed,  that is no number:
//                                              "nan", "inf" read);     4294967295, ok false
//                                              no number: F null,
//                                              ok false
//   U empty          empty (not null) QString  F null, ok false        4294967295, ok false
//   U null           null QString              F null                  4294967295
// ok is true in every other case: a null converts to the null of the target. The forms
// without ok return the same values. The F text is std::to_chars' shortest form: the fewest
// characters that read back to the same bits ("0.1", "1e+21", "5618690058724646912").
// colForHash(i): null of any meta-type gives the one-character text U+0000; otherwise col(i).
//   So equal values give equal texts; 0.0 and -0.0 differ ("0", "-0"); every NaN that is not
//   null gives "nan"; a U text made of exactly one U+0000 cannot be told from null.
//
// Thread safety: a row is used by one thread. The description pointer is atomic so that a
// clone may read the master's output description while the master runs on.

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "host/api/MetaInfo.h"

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

  // Readers: see the table at the top. `arena` is unused: the text is returned by value.
  QString col(int i, RowBuffer* arena = nullptr) const;
  double colAsDouble(int i) const;
  double colAsDouble(int i, bool* ok) const;
  std::uint32_t colAsKey(int i) const;
  std::uint32_t colAsKey(int i, bool* ok) const;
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
  // Entries beyond the column count are ignored; missing ones become 'U'.
  void setMetaData(const std::vector<MetaInfo>& metas);
  void setSortInfos(const std::vector<SortInfos>& sorts);
  // Takes the other row's pointers and shares its description (see Lifetimes).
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

  // Serialises the values (not the description) into `out`, replacing its content:
  //   stored := u32 count  value{count}      ; each value as encoded for its meta-type
  // initFromBuffer checks `data` against this row's description (count and every value's
  // length, without reading past `size`), copies it into `arena` and points the row at the
  // copy. It returns false, leaving the row unchanged, for a truncated or corrupt buffer.
  void storeInBuffer(std::vector<char>* out) const;
  bool initFromBuffer(const char* data, std::size_t size, RowBuffer* arena);

 private:
  RowMeta& mutableMeta();
  void ensureOwnColumns(int n);

  char** cols_ = nullptr;
  int count_ = 0;
  std::vector<char*> ownCols_;
  std::atomic<const RowMeta*> meta_;
  std::shared_ptr<RowMeta> ownMeta_;           // this row's private description
  std::shared_ptr<const RowMeta> sharedMeta_;  // keeps a description taken by copyFrom alive
};
