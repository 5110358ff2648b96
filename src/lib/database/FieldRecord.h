#pragma once
// The field record: one field value written with the component-stream codec,
// used by the dump of a form's records.
//
// A null field is the text "1". Otherwise the text "0", the integer SQL type
// code of the field's type, the integer data size of the field, the integer
// length n of the data, and n raw bytes: the text of a blob or memo field; the
// text of a text field (trailing blanks removed for a fixed-length field); for
// any other field its native form (see Field.h), n being the data size.
// Texts are written as tag 6 (below 256 bytes) or 12, or as tag 20 (UTF-8)
// when they hold anything but ASCII.
#include "DbValue.h"
#include "Field.h"
#include "Filer.h"

namespace kuvo {

class TStringList;

// The ODBC type code of a field type: 4 integers, 8 floats and currency, 9
// date, 10 time, 11 date-time, -1 auto-increment, OLE and every type after
// ftTypedBinary, 1 for the rest.
int FieldTypeToSQLType(TFieldType type);

// Writes the field record of the field's current value.
void WriteField(TQorWriter& writer, const TField& field);

// A list begin, every text, a list end.
void WriteStringList(TQorWriter& writer, const TStringList& list);

}  // namespace kuvo
