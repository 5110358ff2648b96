#pragma once
// One prepared statement of the Firebird OO API with its message buffers: the
// lowest level of the query classes. Input values are bound in the types the
// values have (the server converts them to the described types); output rows
// are decoded from the described types. Not thread-safe; owned by one query.
#include <firebird/Interface.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DbValue.h"
#include "FbClient_internal.h"

namespace kuvo::fb {

// An output column as the server describes it.
struct TColumnInfo {
  std::string name;      // the alias, as the select list gives it
  std::string relation;  // the table of a plain column, else ""
  std::string field;     // the column of a plain column, else ""
  unsigned type = 0;     // SQL_... without the nullable bit
  int subType = 0;
  unsigned length = 0;   // bytes in the message
  int scale = 0;
  unsigned charSet = 0;
  bool nullable = true;
  unsigned offset = 0;
  unsigned nullOffset = 0;
};

// Where a fetched row goes: the values of one record of a query's buffer.
using TRowIterator = TDbValue*;

class TFbStatement {
 public:
  TFbStatement() = default;
  ~TFbStatement();  // frees the statement; never throws
  TFbStatement(const TFbStatement&) = delete;
  TFbStatement& operator=(const TFbStatement&) = delete;

  // Prepares sql (parameters as "?") in SQL dialect 1. tra must be running.
  void Prepare(Firebird::IAttachment* attachment, Firebird::ITransaction* tra,
               const std::string& sql);
  // Frees the statement and its cursor; never throws (a lost connection
  // only releases the client's objects).
  void Free();
  // Free for a connection found lost: the client's objects are dropped
  // without a call (a watched call would take, and wait for, a place in the
  // workers' database share, one per statement, for nothing). Never throws.
  void Forget();
  bool Prepared() const { return stmt_ != nullptr; }
  bool IsSelect() const;
  bool IsUpdateOrDelete() const;
  unsigned InputCount() const { return static_cast<unsigned>(in_desc_.size()); }
  const std::vector<TColumnInfo>& Columns() const { return columns_; }

  // Runs a statement that yields no cursor (a select is opened and closed);
  // output values of an executed procedure are dropped. values: one per "?".
  void Execute(Firebird::ITransaction* tra, const std::vector<const TDbValue*>& values);
  void OpenCursor(Firebird::ITransaction* tra, const std::vector<const TDbValue*>& values);
  // False at the end of the result; row (Columns().size() values) is
  // overwritten with the next row.
  bool Fetch(TRowIterator row);
  bool CursorOpen() const { return cursor_ != nullptr; }
  void CloseCursor();  // never throws
  // Rows changed by the last Execute (insert, update, delete).
  int64_t RowsAffected();

 private:
  struct TSlot {  // one input parameter as bound
    unsigned type = 0;
    unsigned length = 0;
    int scale = 0;
    int subType = 0;
    unsigned charSet = 0;
    bool operator==(const TSlot&) const = default;
  };
  void ReleaseAll();
  void DescribeInput();
  void DescribeOutput();
  TSlot SlotFor(unsigned index, const TDbValue& v) const;
  void Bind(Firebird::ITransaction* tra, const std::vector<const TDbValue*>& values);
  Firebird::IMessageMetadata* BuildInputMetadata(const std::vector<TSlot>& slots);
  void RebuildInputMetadata(const std::vector<TSlot>& slots);
  void WriteSlot(Firebird::ITransaction* tra, unsigned index, const TDbValue& v);
  void DecodeRow(Firebird::ITransaction* tra, TRowIterator row);
  static void DecodeValue(const TColumnInfo& c, const unsigned char* p, TDbValue& v);
  ISC_QUAD WriteBlob(Firebird::ITransaction* tra, const std::string& bytes, int subType);
  std::string ReadBlob(Firebird::ITransaction* tra, ISC_QUAD id);

  TStatus status_;
  Firebird::IAttachment* attachment_ = nullptr;  // not owned
  Firebird::IStatement* stmt_ = nullptr;
  Firebird::IResultSet* cursor_ = nullptr;
  Firebird::ITransaction* cursor_tra_ = nullptr;  // not owned
  unsigned type_ = 0;
  std::vector<TColumnInfo> in_desc_;  // the described inputs
  std::vector<TSlot> described_;      // their layout
  Firebird::IMessageMetadata* in_desc_meta_ = nullptr;  // the statement's own input metadata
  std::vector<TSlot> bound_;          // the layout of in_meta_
  std::vector<TSlot> slots_;          // scratch of Bind
  Firebird::IMessageMetadata* in_meta_ = nullptr;
  std::vector<unsigned> in_offsets_, in_null_offsets_;
  std::vector<unsigned char> in_buf_;
  std::vector<TColumnInfo> columns_;
  Firebird::IMessageMetadata* out_meta_ = nullptr;
  std::vector<unsigned char> out_buf_;
};

}  // namespace kuvo::fb
