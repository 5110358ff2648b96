// The about box on a session of the sample home: the version label, the
// contact lines of the settings section "About" and the product texts.
#include <gtest/gtest.h>

#include "FormAbout.h"
#include "MainWindowTestSupport.h"
#include "ServerForm.h"

namespace kuvo::test {
namespace {

class AboutBoxTest : public MainWindowTest {
 protected:
  // The settings file of the fixture with more sections after it.
  void WriteSections(const std::string& sections) {
    WriteConf("[General]\r\nIPAddress=192.0.2.1\r\n[Location]\r\nDataBaseProduction=" + path_ + "\r\n" + sections);
  }
  std::string Translated(const std::string& text) { return user_->TranslateText(text); }
};

// The images, the version, then the contact labels in the file's order,
// then the product texts.
TEST_F(AboutBoxTest, ShowFillsTheBoxInOrder) {
  WriteSections("[VersionInfo]\r\nFileVersion=2.4.1\r\n[About]\r\nCustServContacts=Service desk\r\nFax=\r\n");
  const TLibConsts& consts = user_->Consts();
  const TEntries expected = {
      {"imgLogo.Picture", "TavlinoLogoTransparent"},
      {"imgAboutHeader.Picture", "AboutBox_graphic"},
      {"lblVersion.Caption", consts.AboutVersionWord + " 2.4.1"},
      {"e3_Label1.Caption", Translated("Service desk")},
      {"e3_Label7.Visible", "0"},
      {"e3_Label4.Visible", "0"},
      {"lblApplication.Caption", consts.AboutApplicationName},
      {"FormAbout.Caption", consts.AboutCaption},
  };
  EXPECT_EQ(Event("FormAbout_OnShow"), expected);
}

// The contact keys in any case, repeated, empty or missing; the version
// without its key.
TEST_F(AboutBoxTest, ContactKeysAndVersion) {
  const struct {
    const char* name;
    const char* sections;
    TEntries contacts;  // the entries between the version and the product texts
    const char* version;
  } cases[] = {
      {"capitals", "[VersionInfo]\r\nFileVersion=1.0\r\n[About]\r\nPHONE=+49 30 1\r\nMAIL=desk\r\n",
       {{"e3_Label6.Caption", Translated("+49 30 1")}, {"e3_Label8.Caption", Translated("desk")}}, "1.0"},
      {"empty Phone", "[About]\r\nPhone=\r\n", {{"e3_Label6.Visible", "0"}, {"e3_Label3.Visible", "0"}}, ""},
      {"missing Phone", "[About]\r\nPostAddress0=Main street\r\nPostAddress5=Kuvo\r\nWebsite=kuvo\r\n",
       {{"e3_Label2.Caption", Translated("Main street")}, {"e3_Label19.Caption", Translated("Kuvo")}}, ""},
      {"repeated key", "[About]\r\nmail=first\r\nMail=\r\n",
       {{"e3_Label8.Caption", Translated("first")}, {"e3_Label8.Visible", "0"}, {"e3_Label5.Visible", "0"}}, ""},
      {"no section", "[VersionInfo]\r\nProductVersion=9\r\n", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSections(c.sections);
    const TEntries reply = Event("FormAbout_OnShow");
    ASSERT_GE(reply.size(), 5u);
    EXPECT_EQ(reply[2], (TEntry{"lblVersion.Caption", user_->Consts().AboutVersionWord + " " + c.version}));
    EXPECT_EQ(TEntries(reply.begin() + 3, reply.end() - 2), c.contacts) << Lines(reply);
  }
}

// Every contact key fills its own label, in the order the file lists the
// keys (here the reverse of the box's), and other keys are passed over.
TEST_F(AboutBoxTest, EveryContactKeyFillsItsLabelInFileOrder) {
  WriteSections(
      "[About]\r\nmail=m@example.org\r\nFax=+1 2\r\nPhone=+1 3\r\nWebsite=w\r\nPostAddress5=p5\r\n"
      "PostAddress4=p4\r\nPostAddress3=p3\r\nPostAddress2=p2\r\nPostAddress1=p1\r\nPostAddress0=p0\r\n"
      "CustServContacts=desk\r\n");
  const TEntries expected = {
      {"e3_Label8.Caption", Translated("m@example.org")}, {"e3_Label7.Caption", Translated("+1 2")},
      {"e3_Label6.Caption", Translated("+1 3")},          {"e3_Label19.Caption", Translated("p5")},
      {"e3_Label18.Caption", Translated("p4")},           {"e3_Label17.Caption", Translated("p3")},
      {"e3_Label16.Caption", Translated("p2")},           {"e3_Label15.Caption", Translated("p1")},
      {"e3_Label2.Caption", Translated("p0")},            {"e3_Label1.Caption", Translated("desk")},
  };
  const TEntries reply = Event("FormAbout_OnShow");
  ASSERT_EQ(reply.size(), expected.size() + 5) << Lines(reply);
  EXPECT_EQ(TEntries(reply.begin() + 3, reply.end() - 2), expected) << Lines(reply);
}

// The main window's about command opens the box whose show the about form
// serves; its creation event has no handler.
TEST_F(AboutBoxTest, FormServesOnlyItsShow) {
  TServerForm* form = application_->FindForm("FormAbout_");
  ASSERT_NE(form, nullptr);
  EXPECT_NE(form->FindHandler("FormAbout_OnShow"), nullptr);
  EXPECT_EQ(form->FindHandler("FormAbout_OnCreate"), nullptr);
}

}  // namespace
}  // namespace kuvo::test
