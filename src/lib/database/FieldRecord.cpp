/*
 * Writes one field value, or a string list, to a TQorWriter in the field-record layout. WriteField
 * writes a null flag, then the type code, the data size, and a length-prefixed payload. FieldData
 * picks that payload: blob and memo text as is, text fields with trailing blanks trimmed when
 * fixed-length, and any other type through NativeBytes as its binary native form. WriteText
 * chooses between the raw and the UTF-8 text encodings.
 */
#include "FieldRecord.h"

#include <cmath>
#include <cstring>

#include "StringList.h"

namespace kuvo {

namespace {

void WriteText(TQorWriter& writer, std::string_view text) {
  for (unsigned char c : text) {
    // One byte at or above 0x80 switches the whole text to the UTF-8 form; pure ASCII is written
    // raw.
    if (c >= 0x80) {
      writer.WriteUTF8String(text);
      return;
    }
  }
  writer.WriteStringRaw(text);
}

template <typename T>
std::string Bytes(T value) {
  std::string out(sizeof value, '\0');
  std::memcpy(out.data(), &value, sizeof value);
  return out;  // the host is little-endian, as the stream format
}

// The value as currency: an integer scaled by 10^4.
int64_t CurrencyOf(const TDbValue& v) {
  // An integer with at most four decimal places is scaled exactly: i 123 at scale -2 is multiplied
  // twice to 12300, which is 1.23 as currency. Other values round through double.
  if (v.kind == TDbValue::Kind::Integer && v.scale >= -4) {
    int64_t x = v.i;
    for (int s = v.scale; s > -4; --s) x *= 10;
    return x;
  }
  return std::llround(v.AsFloat() * 10000.0);
}

std::string NativeBytes(const TField& field) {
  const TDbValue& v = field.Value();
  switch (field.DataType()) {
    case TFieldType::ftSmallint: return Bytes(static_cast<int16_t>(v.AsInt64()));
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc: return Bytes(static_cast<int32_t>(v.AsInt64()));
    case TFieldType::ftLargeint: return Bytes(v.AsInt64());
    // True is written as -1 here, though Coerce stores booleans as 1.
    case TFieldType::ftBoolean: return Bytes(static_cast<int16_t>(v.AsBoolean() ? -1 : 0));
    case TFieldType::ftBCD: return Bytes(CurrencyOf(v));
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency: return Bytes(v.AsFloat());
    case TFieldType::ftDate:
    case TFieldType::ftTime:
    case TFieldType::ftDateTime: return Bytes(v.AsDateTime());
    // Types without a native form give no bytes, so their record has length 0.
    default: return std::string();
  }
}

std::string FieldData(const TField& field) {
  switch (field.DataType()) {
    case TFieldType::ftBlob:
    case TFieldType::ftMemo:
    case TFieldType::ftGraphic:
    case TFieldType::ftFmtMemo:
    case TFieldType::ftTypedBinary: return field.AsString();
    case TFieldType::ftString:
    case TFieldType::ftFixedChar:
    case TFieldType::ftWideString: {
      std::string text = field.AsString();
      if (field.FixedChar()) {
        // An all-blank fixed text becomes empty: find_last_not_of gives npos and everything is
        // erased.
        size_t end = text.find_last_not_of(' ');
        text.erase(end == std::string::npos ? 0 : end + 1);
      }
      return text;
    }
    default: return NativeBytes(field);
  }
}

}  // namespace

int FieldTypeToSQLType(TFieldType type) {
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord: return 4;
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency: return 8;
    case TFieldType::ftDate: return 9;
    case TFieldType::ftTime: return 10;
    case TFieldType::ftDateTime: return 11;
    case TFieldType::ftAutoInc:
    case TFieldType::ftParadoxOle:
    case TFieldType::ftDBaseOle: return -1;
    // Unlisted types up to ftTypedBinary give 1; this comparison relies on the enum order.
    default: return type > TFieldType::ftTypedBinary ? -1 : 1;
  }
}

void WriteField(TQorWriter& writer, const TField& field) {
  // A null record is only the text "1", with no type, size or data.
  if (field.IsNull()) {
    WriteText(writer, "1");
    return;
  }
  WriteText(writer, "0");
  writer.WriteInteger(FieldTypeToSQLType(field.DataType()));
  writer.WriteInteger(field.DataSize());
  std::string data = FieldData(field);
  // This is the length of the payload actually written, which for trimmed or short text can be
  // below the data size.
  writer.WriteInteger(static_cast<int64_t>(data.size()));
  writer.Write(data);
}

void WriteStringList(TQorWriter& writer, const TStringList& list) {
  writer.WriteListBegin();
  // Each string goes through WriteText, so each entry is encoded as raw or UTF-8 on its own.
  for (int i = 0; i < list.Count(); ++i) WriteText(writer, list.Strings(i));
  writer.WriteListEnd();
}

}  // namespace kuvo
