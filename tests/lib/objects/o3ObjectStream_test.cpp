/*
 * Tests the binary tree stream written by WriteTreeStream and To3TreeWriter and read by
 * ReadTreeStream and To3TreeReader. TStreamBuilder writes streams by hand with the same TQorWriter
 * calls. Each record is a '1' marker, three flags, five texts, an instance-root reference, a list
 * of children and a list of rule properties. A reference is a false flag for none, or a true flag
 * and an id, followed by the class name the first time that id is met. Round-trip tests check that
 * reading and writing again gives identical bytes. Bad or cut streams must end in an
 * ETreeStreamError whose message and position are checked.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "FileUtils.h"
#include "Filer.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Fees.h"
#include "o3Pages.h"
#include "o3Stream.h"
#include "o3TestSupport.h"

namespace kuvo {
namespace {

using test::TFakeEngine;

// With KUVO_TREE_SEEDS set, the streams the tests write become seeds of the
// tree_stream fuzz target.
void KeepSeed(const std::string& name, const std::string& bytes) {
  // Nothing is saved unless the variable names a directory; each stream goes there as a file named
  // seed- followed by the test's name.
  if (const char* dir = std::getenv("KUVO_TREE_SEEDS")) SaveTextToFile(std::string(dir) + "/seed-" + name, bytes);
}

// Hand-made streams, value by value.
struct TStreamBuilder {
  // Public so tests can put raw values between the helper calls, as the hostile cases do.
  TQorWriter w;
  // Char "1", the flags and the five texts of a record.
  void Head(std::string_view name, std::string_view value = "") {
    w.WriteChar('1');
    // The three flags are ReadOnly, Visible and Enabled, in the order the layout test labels them.
    w.WriteBoolean(false);
    w.WriteBoolean(true);
    w.WriteBoolean(true);
    // The name comes first and the value last, with three empty texts between them.
    WriteFilerString(w, name);
    WriteFilerString(w, "");
    WriteFilerString(w, "");
    WriteFilerString(w, "");
    WriteFilerString(w, value);
  }
  // A false flag stands for a null reference.
  void Nil() { w.WriteBoolean(false); }
  // The first reference to an id carries the class name so that the reader can create the object.
  void NewRef(int id, std::string_view cls) {
    w.WriteBoolean(true);
    w.WriteInteger(id);
    WriteFilerString(w, cls);
  }
  // A later reference gives only the id of an object already met.
  void OldRef(int id) {
    w.WriteBoolean(true);
    w.WriteInteger(id);
  }
  void NoRules() {
    w.WriteListBegin();
    w.WriteListEnd();
  }
  // A record without instance root, with children written by fill.
  void Record(std::string_view name, const std::function<void()>& fill = {}) {
    Head(name);
    Nil();
    w.WriteListBegin();
    if (fill) fill();
    w.WriteListEnd();
    NoRules();
  }
  // A chain of depth records below the current list, ids from firstId on;
  // the innermost one's children written by tip.
  void Chain(int firstId, int depth, const std::function<void()>& tip = {}) {
    if (depth == 0) {
      if (tip) tip();
      return;
    }
    // Each level adds one To3Object record named n whose only child is the next level, so Chain(1,
    // 300) nests 300 records with ids 1 to 300.
    NewRef(firstId, "To3Object");
    Record("n", [&] { Chain(firstId + 1, depth - 1, tip); });
  }
  std::string Bytes() { return w.TakeData(); }
};

TEST(o3ObjectStream, RecordLayout) {
  To3Object root;
  root.SetName("r");
  auto* child = To3Object::CreateNamed<To3Object>(root, "c");
  child->SetValue("v");
  child->SetReadOnly(true);
  child->SetVisible(false);
  // The child is its own instance root, so the stream gives a reference back to id 1 instead of a
  // second record.
  child->SetInstanceRoot(child);

  TStreamBuilder expected;
  // The root r has id 0 and no instance root, so Nil follows its head.
  expected.Head("r");
  expected.Nil();
  expected.w.WriteListBegin();
  // The child is first met in the root's child list, so its reference is a new one carrying the
  // class name.
  expected.NewRef(1, "To3Object");
  expected.w.WriteChar('1');
  expected.w.WriteBoolean(true);   // ReadOnly
  expected.w.WriteBoolean(false);  // Visible
  expected.w.WriteBoolean(true);   // Enabled
  for (const char* text : {"c", "", "", "", "v"}) WriteFilerString(expected.w, text);
  expected.OldRef(1);  // its own instance root
  expected.w.WriteListBegin();
  expected.w.WriteListEnd();
  expected.NoRules();
  expected.w.WriteListEnd();
  expected.NoRules();
  EXPECT_EQ(WriteTreeStream(root), expected.Bytes());
  // Writing numbers the objects in the order they are met: the root 0 and the child 1.
  EXPECT_EQ(root.UniqueTreeID(), 0);
  EXPECT_EQ(child->UniqueTreeID(), 1);
}

TEST(o3ObjectStream, ObjectReferencedTwiceIsWrittenOnceAndReadAsOne) {
  To3Application app;
  app.SetName("app");
  auto* a = To3Object::CreateNamed<To3Entity>(app, "a");
  auto* b = To3Object::CreateNamed<To3Entity>(app, "b");
  auto* field = To3Object::CreateNamed<To3Field>(*b, "f");
  a->SetInstanceRoot(&app);  // an ancestor: its record came before
  // b is its own instance root and the field points up to b, so references to the object itself
  // and to an ancestor whose record came first are both exercised.
  b->SetInstanceRoot(b);
  field->SetInstanceRoot(b);
  // The CR LF pair in the value must come back unchanged.
  field->SetValue("x\r\ny");

  const std::string first = WriteTreeStream(app);
  std::unique_ptr<To3Application> read = ReadTreeStream<To3Application>(first);
  ASSERT_EQ(read->ChildCount(), 2);
  To3Object* ra = read->GetChild(0);
  To3Object* rb = read->GetChild(1);
  EXPECT_EQ(ra->InstanceRoot(), read.get());
  EXPECT_EQ(rb->InstanceRoot(), rb);
  ASSERT_EQ(rb->ChildCount(), 1);
  EXPECT_EQ(rb->GetChild(0)->InstanceRoot(), rb);
  EXPECT_EQ(rb->GetChild(0)->GetValue(), "x\r\ny");
  EXPECT_EQ(rb->GetChild(0)->Root(), read.get());
  // The id the entity got when it was created is carried through the stream.
  EXPECT_EQ(rb->ID(), 2);
  EXPECT_EQ(WriteTreeStream(*read), first);
  KeepSeed("shared-instance-root", first);
  // Writing again after the ids changed gives the same bytes as well.
  a->SetUniqueTreeID(5);
  EXPECT_EQ(WriteTreeStream(app), first);
}

// A new application alone, and one with a page, fields, an entity and a
// collection with its template, read back to the same bytes.
TEST(o3ObjectStream, ApplicationTreesRoundTrip) {
  std::unique_ptr<To3Application> empty = To3Application::Create();
  empty->SetName("app");
  std::unique_ptr<To3Application> form = To3Application::Create();
  form->SetName("app");
  auto* page = To3Object::CreateNamed<To3Page>(*form, "page1");
  To3Object::CreateNamed<To3Field>(*page, "name")->SetValue("A & B");
  auto* entity = To3Object::CreateNamed<To3Entity>(*page, "applicant");
  To3Object::CreateNamed<To3Field>(*entity, "city")->SetValue("Lisboa");
  auto* lines = To3Object::CreateNamed<To3Collection>(*page, "lines");
  To3Object::CreateNamed<To3Field>(*To3Object::CreateNamed<To3CollectionItem>(*lines, "line"), "qty");
  // Each tree must survive a write, a read and a second write with unchanged bytes, and is also
  // kept as a seed when KUVO_TREE_SEEDS is set.
  for (const auto& [name, app] : {std::pair{"empty-application", empty.get()}, std::pair{"form", form.get()}}) {
    SCOPED_TRACE(name);
    const std::string bytes = WriteTreeStream(*app);
    EXPECT_EQ(WriteTreeStream(*ReadTreeStream<To3Application>(bytes)), bytes);
    KeepSeed(name, bytes);
  }
}

// A date no calendar day can be made of would fail every later writer of the
// tree (the application XML, the panes): the stream is refused instead.
TEST(o3ObjectStream, DatesOutOfRangeAreRefused) {
  const struct {
    const char* name;
    std::function<void(To3Application&, TDateTime)> set;
  } cases[] = {
      {"fee list", [](To3Application& a, TDateTime d) { To3Object::CreateNamed<To3Fees>(a, "fees")->AssignDate(d); }},
      {"note", [](To3Application& a, TDateTime d) {
         To3Object::CreateNamed<To3Note>(*To3Object::CreateNamed<To3Notes>(a, "notes"), "n")->SetNoteDate(d);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing succeeds for all three dates. Only the leap day lies above 0 and below 3e6 and is
    // read back; the other two must make the read throw.
    for (TDateTime date : {EncodeDate(2024, 2, 29), 11105067440.5, -1e9}) {
      To3Application app;
      c.set(app, date);
      const std::string bytes = WriteTreeStream(app);
      if (date > 0 && date < 3e6) {
        EXPECT_EQ(WriteTreeStream(*ReadTreeStream<To3Application>(bytes)), bytes);
      } else {
        EXPECT_THROW(ReadTreeStream<To3Application>(bytes), ETreeStreamError);
      }
    }
  }
}

TEST(o3ObjectStream, RulePropertiesByNumber) {
  TFakeEngine engine;
  engine.Add("value");
  engine.Add("enable");
  To3Object root;
  auto* c = To3Object::CreateNamed<To3Object>(root, "c");
  // Rule properties are written by their index in the engine's list, so reading them back needs
  // the same engine.
  c->AddRuleProperty("value", engine.Property(0));
  c->AddRuleProperty("enable", engine.Property(1));
  const std::string bytes = WriteTreeStream(root);
  // With the engine passed, indices 0 and 1 become the same property pointers again, in the same
  // order.
  std::unique_ptr<To3Object> read = ReadTreeStream<To3Object>(bytes, &engine);
  const auto& entries = read->GetChild(0)->RuleProperties();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "value");
  EXPECT_EQ(entries[0].property, engine.Property(0));
  EXPECT_EQ(entries[1].property, engine.Property(1));
  // Without the engine's list the numbers refer to nothing.
  try {
    ReadTreeStream<To3Object>(bytes);
    FAIL() << "read without the rule properties";
  } catch (const ETreeStreamError& e) {
    // The reader has no property list at all, so the very first index is out of bounds.
    EXPECT_EQ(e.Message(), "Index 0 out of bounds");
  }
  EXPECT_TRUE(engine.released.empty());  // a failed read hands nothing back
}

TEST(o3ObjectStream, EveryTruncationIsAClearError) {
  To3Application app;
  auto* e = To3Object::CreateNamed<To3Entity>(app, "e");
  auto* f = To3Object::CreateNamed<To3Field>(*e, "f");
  f->SetValue("value");
  f->SetInstanceRoot(e);
  e->SetInstanceRoot(e);
  const std::string bytes = WriteTreeStream(app);
  // Every prefix shorter than the whole stream, the empty one included, must throw. The reported
  // position may not lie past the cut, and the text must name the byte.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    try {
      ReadTreeStream<To3Application>(std::string_view(bytes).substr(0, n));
      ADD_FAILURE() << "read a stream cut at " << n;
    } catch (const ETreeStreamError& error) {
      EXPECT_LE(error.Position(), n);
      EXPECT_NE(std::string(error.what()).find("(at byte "), std::string::npos);
    }
  }
}

TEST(o3ObjectStream, HostileStreams) {
  struct Case {
    const char* what;
    std::function<void(TStreamBuilder&)> write;
    const char* message;
  };
  // Each case writes one bad stream. The messages show the checks the reader makes: the class must
  // be known, concrete and part of the document model; each object must have one parent and stay
  // out of its own subtree; the root may not become a child; the tree must stay within 256 levels;
  // and every object must end up in the tree.
  const Case cases[] = {
      {"unknown class", [](TStreamBuilder& s) { s.Record("r", [&] { s.NewRef(1, "To3Bogus"); }); },
       "Class To3Bogus not found"},
      {"registered but no document-model class",
       [](TStreamBuilder& s) { s.Record("r", [&] { s.NewRef(1, "To3DocumentCollectionComboItem"); }); },
       "Class To3DocumentCollectionComboItem is not a document-model class"},
      {"abstract base", [](TStreamBuilder& s) { s.Record("r", [&] { s.NewRef(1, "To3Control"); }); },
       "Class To3Control not found"},
      {"wrong record marker",
       [](TStreamBuilder& s) {
         // Any marker other than '1' at the start fails as a plain read error.
         s.w.WriteChar('2');
         s.w.WriteBoolean(false);
       },
       "Stream read error"},
      {"a child of two parents",
       [](TStreamBuilder& s) {
         // Id 1 appears twice in r's child list, and the second reference would give it a parent
         // it already has.
         s.Record("r", [&] {
           s.NewRef(1, "To3Object");
           s.Record("a");
           s.OldRef(1);
         });
       },
       "Object 1 is the child of another object already"},
      {"the root as its own child", [](TStreamBuilder& s) { s.Record("r", [&] { s.OldRef(0); }); },
       "Object 0 is the root of the tree"},
      {"the root below an object met as its instance root",
       [](TStreamBuilder& s) {
         // The root's instance root is object 1, whose child list refers back to id 0, so the root
         // would hang below an object of its own tree.
         s.Head("r");
         s.NewRef(1, "To3Object");
         s.Record("x", [&] { s.OldRef(0); });
         s.w.WriteListBegin();
         s.OldRef(1);
         s.w.WriteListEnd();
         s.NoRules();
       },
       "Object 0 is the root of the tree"},
      {"an object as its own child",
       [](TStreamBuilder& s) {
         // a's child list names a itself.
         s.Record("r", [&] {
           s.NewRef(1, "To3Object");
           s.Record("a", [&] { s.OldRef(1); });
         });
       },
       "Object 1 would become its own descendant"},
      {"absurd nesting", [](TStreamBuilder& s) { s.Record("r", [&] { s.Chain(1, 300); }); },
       "Objects nested deeper than 256 levels"},
      {"an object outside the tree",
       [](TStreamBuilder& s) {
         // Object 1 is met as the root's instance root but is listed in no one's children, so at
         // the end it lies outside the tree.
         s.Head("r");
         s.NewRef(1, "To3Object");
         s.Record("loose");
         s.w.WriteListBegin();
         s.w.WriteListEnd();
         s.NoRules();
       },
       "Object 1 is not part of the tree"},
      {"an instance root outside the ancestors (a sibling, which may go first)",
       [](TStreamBuilder& s) {
         // b's instance root is its sibling a, which is no ancestor of b even though a's record
         // came first.
         s.Record("r", [&] {
           s.NewRef(1, "To3Object");
           s.Record("a");
           s.NewRef(2, "To3Object");
           s.Head("b");
           s.OldRef(1);
           s.w.WriteListBegin();
           s.w.WriteListEnd();
           s.NoRules();
         });
       },
       "Object 2 has an instance root outside its ancestors"},
      {"a deep object joining the tree late",
       [](TStreamBuilder& s) {
         // X (id 1) and a chain of 200 below it are met as the root's
         // InstanceRoot, then hung below the tip of another chain of 200.
         s.Head("r");
         s.NewRef(1, "To3Object");
         s.Record("x", [&] { s.Chain(2, 200); });
         s.w.WriteListBegin();
         // Each chain alone stays within the limit. Hanging object 1 and its chain below the tip
         // of the second chain gives a depth of some 400 levels.
         s.Chain(202, 200, [&] { s.OldRef(1); });
         s.w.WriteListEnd();
         s.NoRules();
       },
       "The object tree nests deeper than 256 levels"},
      {"a rule property the engine lacks",
       [](TStreamBuilder& s) {
         // The engine used for all cases holds a single property, so index 7 is out of its bounds.
         s.Head("r");
         s.Nil();
         s.w.WriteListBegin();
         s.w.WriteListEnd();
         s.w.WriteListBegin();
         s.w.WriteInteger(7);
         WriteFilerString(s.w, "value");
         s.w.WriteListEnd();
       },
       "Index 7 out of bounds"},
      {"a length beyond the bytes",
       [](TStreamBuilder& s) {
         // The four bytes after the type tag are read as a length far beyond the three bytes that
         // follow.
         s.w.WriteChar('1');
         s.w.WriteBoolean(false);
         s.w.WriteBoolean(true);
         s.w.WriteBoolean(true);
         s.w.WriteValue(TValueType::vaLString);
         s.w.Write(std::string("\xF0\xFF\xFF\x7F", 4));
         s.w.Write("abc");
       },
       "Stream read error"},
      {"a value of the wrong kind",
       [](TStreamBuilder& s) {
         // An integer stands where the reader expects the ReadOnly Boolean.
         s.w.WriteChar('1');
         s.w.WriteInteger(1);
       },
       "Invalid property value"},
  };
  TFakeEngine engine;
  engine.Add("value");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TStreamBuilder s;
    c.write(s);
    const std::string bytes = s.Bytes();
    try {
      ReadTreeStream<To3Object>(bytes, &engine);
      ADD_FAILURE() << "accepted";
    } catch (const ETreeStreamError& e) {
      EXPECT_EQ(e.Message(), c.message);
      // The reported position never lies beyond the end of the stream.
      EXPECT_LE(e.Position(), bytes.size());
    }
  }
}

TEST(o3ObjectStream, DeepestAcceptedTreeRoundTrips) {
  TStreamBuilder s;
  // The root plus kMaxTreeDepth - 1 nested records is the deepest tree the reader takes.
  s.Record("r", [&] { s.Chain(1, kMaxTreeDepth - 1); });
  const std::string bytes = s.Bytes();
  std::unique_ptr<To3Object> read = ReadTreeStream<To3Object>(bytes);
  EXPECT_EQ(WriteTreeStream(*read), bytes);
  // One more level cannot be written, so everything written can be read.
  To3Object* tip = read.get();
  while (tip->ChildCount() > 0) tip = tip->GetChild(0);
  To3Object::CreateNamed<To3Object>(*tip, "one more");
  // The writer refuses the deeper tree with EWriteError rather than producing bytes the reader
  // would reject.
  EXPECT_THROW(WriteTreeStream(*read), EWriteError);
}

TEST(o3ObjectStream, ReaderKeepsTheObjectListForLaterRecords) {
  To3Object root;
  To3Object::CreateNamed<To3Object>(root, "a");
  To3Object::CreateNamed<To3Field>(root, "b");
  TQorWriter out;
  To3TreeWriter writer(out);
  writer.WriteRoot(root);
  // Three objects were numbered: the root, a and b.
  EXPECT_EQ(writer.StreamCounter(), 3);
  const std::string bytes = out.TakeData();
  To3Object read;
  TQorReader in(bytes);
  To3TreeReader reader(in, nullptr);
  reader.ReadRoot(read);
  // After ReadRoot, the reader's list still holds each object at its stream id, with the read root
  // at 0 and b at 2.
  ASSERT_EQ(reader.Objects().size(), 3u);
  EXPECT_EQ(reader.Objects()[0], &read);
  EXPECT_EQ(reader.Objects()[2], read.GetChild(1));
  // Reading used up exactly the bytes the writer produced.
  EXPECT_TRUE(in.AtEnd());
}

}  // namespace
}  // namespace kuvo
