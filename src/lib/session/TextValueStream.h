#pragma once
// The line-based text value stream shared by client and server: INPUT texts of
// events, reply texts and text form descriptions. One value per line; "{" and
// "}" lines bracket lists; the empty text travels as "snil", a line break
// inside a value as "||", Booleans as "1" and "0".
//
// A stream is a list of lines and a cursor (a line index). Reading at a cursor
// outside the lines throws EListError "List index out of bounds (n)" and does
// not move the cursor. Not synchronised: one owner at a time.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kuvo {

class TStringList;

// The abstract stream interface, in the order its users rely on.
class TVirtualStream {
 public:
  virtual ~TVirtualStream() = default;
  virtual void ReadBegin() = 0;
  virtual void ReadEnd() = 0;
  virtual bool IsEnd() const = 0;
  virtual bool IsLine(std::string_view text) const = 0;
  virtual bool ReadBoolean() = 0;
  virtual int32_t ReadInteger() = 0;
  virtual std::string ReadString() = 0;
  virtual void ReadStrings(TStringList& list) = 0;
  virtual void WriteBoolean(bool value) = 0;
  virtual void WriteInteger(int32_t value) = 0;
  virtual void WriteString(std::string_view text) = 0;
  virtual void WriteStrings(const TStringList& list) = 0;
  virtual void WriteBegin() = 0;
  virtual void WriteEnd() = 0;
  virtual int32_t Position() const = 0;
  virtual int32_t CopyFrom(TVirtualStream& source, int32_t count) = 0;
  virtual int32_t Seek(int32_t offset, uint16_t origin) = 0;
};

class TMemoryTextStream : public TVirtualStream {
 public:
  TMemoryTextStream() = default;
  explicit TMemoryTextStream(std::string_view text) { SetText(text); }

  // The lines, for users that load or take them directly.
  std::vector<std::string>& Lines() { return lines_; }
  const std::vector<std::string>& Lines() const { return lines_; }
  // Every line followed by CR LF.
  std::string Text() const;
  // Splits at CR LF, lone CR or lone LF; a final break adds no empty line.
  // The cursor is left where it was.
  void SetText(std::string_view text);

  // Writes one line at the cursor (appending beyond the last line) with every
  // line break replaced by "||", and advances the cursor.
  void WriteLine(std::string_view text);
  // WriteString for a text the caller gives away (saves a copy).
  void WriteOwnedString(std::string text);

  void ReadBegin() override;
  void ReadEnd() override;
  bool IsEnd() const override;
  bool IsLine(std::string_view text) const override;
  bool ReadBoolean() override;
  int32_t ReadInteger() override;  // EConvertError for a line that is no number
  std::string ReadString() override;
  void ReadStrings(TStringList& list) override;
  void WriteBoolean(bool value) override;
  void WriteInteger(int32_t value) override;
  void WriteString(std::string_view text) override;
  void WriteStrings(const TStringList& list) override;
  void WriteBegin() override;
  void WriteEnd() override;
  int32_t Position() const override { return cursor_; }
  // Appends `count` texts read from source (decoded, as they stand) as new
  // lines; this stream's cursor does not move.
  int32_t CopyFrom(TVirtualStream& source, int32_t count) override;
  // Origin 0 from the start, 1 from the cursor, 2 from the end; other origins
  // leave the cursor. Returns the cursor.
  int32_t Seek(int32_t offset, uint16_t origin) override;

 private:
  const std::string& CurrentLine() const;  // EListError outside the lines
  // Moves the cursor to the next line; a cursor that Seek put at the largest
  // position stays there.
  void Advance() {
    if (cursor_ < INT32_MAX) ++cursor_;
  }
  void WriteOwnedLine(std::string line);    // REQUIRES: no line break in line
  std::vector<std::string> lines_;
  int32_t cursor_ = 0;
};

// Line breaks (CR LF, CR, LF) as "||".
std::string EncodeLineBreaks(std::string_view text);
// Every "||" as CR LF.
std::string DecodeLineBreaks(std::string_view text);
// Splits a text into lines the way TMemoryTextStream::SetText does.
std::vector<std::string> SplitLines(std::string_view text);

}  // namespace kuvo
