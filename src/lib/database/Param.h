#pragma once
// The ":name" parameters of a query. Names compare without letter case; a
// name used several times in the text is one parameter.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DbValue.h"

namespace kuvo {

class TParam {
 public:
  explicit TParam(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  const TDbValue& Value() const { return value_; }
  void SetValue(TDbValue value) { value_ = std::move(value); }
  bool IsNull() const { return value_.IsNull(); }
  void Clear() { value_.Clear(); }

  void SetAsString(std::string v) { value_ = TDbValue::Text(std::move(v)); }
  void SetAsInteger(int32_t v) { value_ = TDbValue::Integer(v); }
  void SetAsInt64(int64_t v) { value_ = TDbValue::Integer(v); }
  void SetAsFloat(double v) { value_ = TDbValue::Float(v); }
  void SetAsDateTime(TDateTime v) { value_ = TDbValue::Date(v); }
  void SetAsBoolean(bool v) { value_ = TDbValue::Integer(v ? 1 : 0); }
  // Binary content for a blob parameter (bytes unchanged).
  void SetAsBlob(std::string bytes) { value_ = TDbValue::Text(std::move(bytes)); }
  void SetAsVariant(const Variant& v) { value_ = TDbValue::FromVariant(v); }

  std::string AsString() const { return value_.AsString(); }
  int32_t AsInteger() const { return value_.AsInteger(); }
  int64_t AsInt64() const { return value_.AsInt64(); }
  double AsFloat() const { return value_.AsFloat(); }
  TDateTime AsDateTime() const { return value_.AsDateTime(); }
  bool AsBoolean() const { return value_.AsBoolean(); }
  Variant AsVariant() const { return value_.AsVariant(); }

 private:
  std::string name_;
  TDbValue value_;
};

class TParams {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  TParam& operator[](int index) { return items_.at(static_cast<size_t>(index)); }
  const TParam& operator[](int index) const { return items_.at(static_cast<size_t>(index)); }
  // nullptr when there is none.
  TParam* FindParam(std::string_view name);
  // ELogicError "Parameter '<name>' not found" when there is none.
  TParam& ParamByName(std::string_view name);
  int IndexOf(std::string_view name) const;  // -1 when absent

  // Rebuilds the list for new names (in first-use order); values are lost.
  void Rebuild(const std::vector<std::string>& names);

 private:
  std::vector<TParam> items_;
};

}  // namespace kuvo
