// TUserOptions: session parameters, settings, and the exchange folder of the
// back office's server files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <filesystem>

#include "Base64.h"
#include "DbFiles.h"
#include "Errors.h"
#include "LockOwners.h"
#include "Settings.h"
#include "StrUtils.h"
#include "TempDir.h"
#include "UserOptions.h"

namespace kuvo::test {
namespace {

namespace fs = std::filesystem;

// Builds a parameter list of "name=value" lines in the given order; the order matters where a
// failing value stops the reading.
TStringList Params(std::initializer_list<const char*> lines) {
  TStringList list;
  for (const char* line : lines) list.Add(line);
  return list;
}

// Options whose settings file is a file of the test.
class UserOptions : public ::testing::Test {
 protected:
  // With the executable under dir_/bin, dir_ becomes the application home (ApplHome) and
  // dir_/config/kuvoport.conf becomes the settings file (ConfFile).
  void SetUp() override {
    SetExeNameForTesting(dir_ / "bin/kuvoport");
    Conf("[General]\r\n");
  }
  // The chunk size is process-wide, and a test sets it through the settings, so it is reset here
  // for the tests that follow.
  void TearDown() override {
    SetDBChunkSize(kDefaultDBChunkSize);
    SetExeNameForTesting("");
  }
  // Replaces the whole settings file; the options read it only in ReadSettings.
  void Conf(const std::string& text) { dir_.Write("config/kuvoport.conf", text); }
  // Parameters, then the settings.
  TUserOptions Read(const TStringList& params) {
    // The parameters come first because some settings act on them; for example, the Languages
    // setting decides whether the proceedings language is kept.
    TUserOptions options;
    options.ReadInitParams(params);
    options.ReadSettings();
    return options;
  }

  TempDir dir_;
};

// A login whose parameters name none of the session's values (and an empty
// settings section) leaves the session with the defaults a new form needs.
TEST_F(UserOptions, LoginWithoutParametersGivesTheDefaults) {
  // Both lists must give the same defaults. One is empty; the other names every key with an empty
  // value, which counts as absent.
  for (const TStringList& params : {TStringList(), Params({"WinUserName=me", "formid=", "user=", "folderid=",
                                                           "referencenumber=", "localparentid=", "language=",
                                                           "proceedingslanguage=", "accessrights="})}) {
    // The trace shows 0 or 9, telling the two lists apart.
    SCOPED_TRACE(params.Count());
    const TUserOptions o = Read(params);
    EXPECT_EQ(o.FormState, 'F');
    EXPECT_EQ(o.ProceedingsLanguage, "en");
    EXPECT_EQ(o.Language, "en");
    EXPECT_EQ(o.FormID, -1);
    EXPECT_EQ(o.FolderID, 50003);
    EXPECT_EQ(o.ReferenceNumber, "test");
    EXPECT_EQ(o.UserParam, -1000);
    EXPECT_EQ(o.LocalParentID, 0);
    EXPECT_EQ(o.AccessRights, "si");
    EXPECT_EQ(o.ConfFile, dir_ / "config/kuvoport.conf");
    EXPECT_EQ(o.Localize, 1);
    EXPECT_EQ(o.FormType, 1);
    EXPECT_EQ(o.ReferenceLength, 15);
    EXPECT_TRUE(o.ShowPageValidation);
    EXPECT_TRUE(o.ShowDeleteMessage);
    EXPECT_TRUE(o.ShowRenameMessage);
    EXPECT_EQ(o.DTDDirs.Count(), 0);
  }
}

// The letter comes from the two letters after the dash, in any case. Modes that set no letter, or
// text without the dash or with a trailing space, leave the letter that was there before.
TEST_F(UserOptions, ModeSetsTheStateLetter) {
  struct Case {
    const char* mode;
    char state;  // from 'Z'
  } cases[] = {
      {nullptr, 'Z'}, {"", 'Z'},     {"-nw", 'F'},  {"-sv", 'F'},  {"-sr", 'S'},  {"-SR", 'S'}, {"-Sr", 'S'},
      {"-nt", 'T'},   {"-sb", 'C'},  {"-SB", 'C'},  {"-ca", 'F'},  {"-ct", 'T'},  {"-CT", 'T'}, {"-vd", 'F'},
      {"-inf", 'Z'},  {"-iff", 'Z'}, {"-eff", 'Z'}, {"-rn", 'Z'},  {"-xx", 'Z'},  {"sr", 'Z'},  {"-sr ", 'Z'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "(absent)");
    TUserOptions o;
    // Starting from 'Z' makes a mode that changes nothing visible.
    o.FormState = 'Z';
    TStringList params;
    if (c.mode) params.Add(std::string("mode=") + c.mode);
    o.ReadInitParams(params);
    EXPECT_EQ(o.FormState, c.state);
  }
  // An unknown mode leaves a new session's state 'F'.
  TUserOptions fresh;
  // A new TUserOptions already holds 'F', and an unknown mode keeps it.
  fresh.ReadInitParams(Params({"mode=-unknown"}));
  EXPECT_EQ(fresh.FormState, 'F');
}

// Codes are lowercased and must be codes of the language table; anything else, including path
// text, gives "en". A Languages setting that lacks the proceedings code makes that code fall back
// to the language. For example, "fr" with "en,de" becomes "de", and with Languages=de both become
// "pt". The setting never changes the language itself.
TEST_F(UserOptions, LanguagesAreTableCodesOnly) {
  struct Case {
    const char* language;
    const char* proceedings;
    const char* languagesSetting;
    const char* wantProceedings;
    const char* wantLanguage;
  } cases[] = {
      {nullptr, nullptr, nullptr, "en", "en"},
      {"", "", "", "en", "en"},
      {"de", "fr", nullptr, "fr", "de"},
      {"DE", "FR", nullptr, "fr", "de"},
      // Languages lists other codes only: the proceedings language falls back.
      {"de", "fr", "en,de", "de", "de"},
      {"de", "fr", "EN, FR", "fr", "de"},
      {"pt", "fr", "de", "pt", "pt"},
      // Texts that would leave the config folder in a rule-file name.
      {"../x", "../x", nullptr, "en", "en"},
      {"de", "../../etc/passwd", nullptr, "en", "de"},
      {"en/../de", "de\\..", nullptr, "en", "en"},
      {"xx", "by", nullptr, "en", "en"},  // not codes of the table
      {"e", "d", nullptr, "en", "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language ? c.language : "-") + " / " + (c.proceedings ? c.proceedings : "-"));
    // The Languages key is written only for rows that give one.
    Conf(c.languagesSetting ? std::string("[General]\r\nLanguages=") + c.languagesSetting + "\r\n" : "[General]\r\n");
    TStringList params;
    if (c.language) params.Add(std::string("language=") + c.language);
    if (c.proceedings) params.Add(std::string("proceedingslanguage=") + c.proceedings);
    TUserOptions o = Read(params);
    EXPECT_EQ(o.ProceedingsLanguage, c.wantProceedings);
    EXPECT_EQ(o.Language, c.wantLanguage);
  }
}

// ReferenceLength is 8 from construction and is not changed by the parameters. ReadSettings sets
// it to the configured number, or to 15 when the key is absent or not a number.
TEST_F(UserOptions, ReferenceLengthAfterSettings) {
  struct Case {
    const char* conf;
    int want;
  } cases[] = {
      {"[General]\r\n", 15},
      {"[General]\r\nReferenceLength=20\r\n", 20},
      {"[General]\r\nReferenceLength=abc\r\n", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    Conf(c.conf);
    TUserOptions o;
    EXPECT_EQ(o.ReferenceLength, 8);
    o.ReadInitParams(TStringList());
    EXPECT_EQ(o.ReferenceLength, 8);
    o.ReadSettings();
    EXPECT_EQ(o.ReferenceLength, c.want);
  }
  // A missing settings file gives every default.
  fs::remove(dir_ / "config/kuvoport.conf");
  TUserOptions o = Read(TStringList());
  EXPECT_EQ(o.ReferenceLength, 15);
  EXPECT_EQ(o.CommandGUIEngineCount, 120);
  EXPECT_EQ(o.CommandGUIEngineTimeout, 1000);
  EXPECT_EQ(o.WebPort, "80");
  EXPECT_FALSE(o.IPAddress.empty());
}

// Only the exact text "1" turns on the demo database; "true", " 1" and "01" do not. A relative
// production path with backslashes is resolved under the home folder with slashes, and an absolute
// one is kept as it is.
TEST_F(UserOptions, DemoOnlyForOne) {
  Conf(
      "[Location]\r\nDataBaseProduction=data\\prod.fdb\r\nDataBaseDemo=/srv/demo.fdb\r\n");
  struct Case {
    const char* demo;
    bool want;
  } cases[] = {{"1", true},   {"true", false}, {"TRUE", false}, {"0", false},
               {"", false},   {" 1", false},   {"01", false},   {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.demo ? c.demo : "(absent)");
    TStringList params;
    if (c.demo) params.Add(std::string("demo=") + c.demo);
    TUserOptions o = Read(params);
    EXPECT_EQ(o.Demo, c.want);
    EXPECT_EQ(o.DatabasePath, c.want ? "/srv/demo.fdb" : dir_ / "data/prod.fdb");
  }
  // A connection string stays as it is.
  Conf("[Location]\r\nDataBaseProduction=127.0.0.1/3051:/srv/kuvo.fdb\r\n");
  // A host/port:path connection string is neither resolved nor changed.
  EXPECT_EQ(Read(TStringList()).DatabasePath, "127.0.0.1/3051:/srv/kuvo.fdb");
}

// A session names its database as the stop's release of this run's lock
// rows and the clean-up at the start name it (the configured databases), also
// a server's path written with backslashes: the release asks that database
// for the session's rows.
TEST_F(UserOptions, ADatabaseIsNamedAsTheConfiguredDatabasesNameIt) {
  // Each form of setting must give the same text as ConfiguredDatabases for the same settings,
  // including a server path written with backslashes.
  for (const char* setting : {"127.0.0.1/3051:C:\\db\\kuvo.fdb", "127.0.0.1/3051:/srv/kuvo.fdb", "data\\prod.fdb",
                              "/srv/prod.fdb"}) {
    SCOPED_TRACE(setting);
    Conf(std::string("[Location]\r\nDataBaseProduction=") + setting + "\r\n");
    const std::vector<std::string> configured = ConfiguredDatabases(GetAppConfFile(), GetAppHomeDir());
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_EQ(Read(TStringList()).DatabasePath, configured.front());
  }
}

// folderid must be a whole integer; "12x" or "1.5" throws EConvertError, while an absent or empty
// value keeps 50003. Because mode and formid come before folderid in the list, they are already
// taken when the throw happens.
TEST_F(UserOptions, FolderIdIsStrict) {
  struct Case {
    const char* folder;
    int want;  // 0: the conversion fails
  } cases[] = {{nullptr, 50003}, {"", 50003}, {"123", 123}, {"-7", -7}, {"12x", 0}, {"x", 0}, {"1.5", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder ? c.folder : "(absent)");
    TUserOptions o;
    TStringList params = Params({"mode=-sr", "formid=42"});
    if (c.folder) params.Add(std::string("folderid=") + c.folder);
    // A want of 0 marks the rows that must throw.
    if (c.want == 0) {
      EXPECT_THROW(o.ReadInitParams(params), EConvertError);
    } else {
      o.ReadInitParams(params);
      EXPECT_EQ(o.FolderID, c.want);
    }
    // The parameters before it were taken either way.
    EXPECT_EQ(o.FormState, 'S');
    EXPECT_EQ(o.FormID, 42);
  }
}

TEST_F(UserOptions, OtherParameters) {
  TUserOptions o;
  o.FormID = 9;
  // These keys are lenient, unlike folderid: a bad number or an empty text keeps the value that
  // was there before.
  o.ReadInitParams(Params({"formid=abc", "user=zz", "localparentid=q", "referencenumber=", "customer-id=C-1"}));
  EXPECT_EQ(o.FormID, 9);  // a bad number keeps the old value
  EXPECT_EQ(o.UserParam, -1000);
  EXPECT_EQ(o.LocalParentID, 0);
  EXPECT_EQ(o.ReferenceNumber, "test");
  EXPECT_EQ(o.AccessRights, "si");
  EXPECT_EQ(o.CustomerID, "C-1");

  TUserOptions p;
  // Key names match in any case ("FORMID", "User"). templatedescr_b64 is decoded from Base64 into
  // TemplateDescription.
  p.ReadInitParams(Params({"FORMID=17", "User=100", "localparentid=5", "referencenumber=R/1",
                           "accessrights=ro", "ifffile=pkg\\a.zip", "outfile=reply.xml",
                           ("templatedescr_b64=" + StringToBase64("Beschreibung")).c_str()}));
  EXPECT_EQ(p.FormID, 17);
  EXPECT_EQ(p.UserParam, 100);
  EXPECT_EQ(p.LocalParentID, 5);
  EXPECT_EQ(p.ReferenceNumber, "R/1");
  EXPECT_EQ(p.AccessRights, "ro");
  EXPECT_EQ(p.IffFile, "pkg\\a.zip");  // kept as given; opened only through ExchangePath
  EXPECT_EQ(p.OutFile, "reply.xml");
  EXPECT_EQ(p.TemplateDescription, "Beschreibung");
  // A customer id that is not given is empty, not carried over from another options object.
  EXPECT_EQ(p.CustomerID, "");
}

// Kilobytes are multiplied by 1024 in 64 bits; a value that is not a number, or is not positive,
// gives 0. For example, 2097152 gives 2147483648, and 3000000000 gives 3072000000000. A count
// whose product would overflow gives LLONG_MAX / 1024 * 1024, which is 9223372036854774784.
TEST_F(UserOptions, SizesAbove2GiB) {
  struct Case {
    const char* kb;
    int64_t want;
  } cases[] = {
      {nullptr, 0},
      {"0", 0},
      {"abc", 0},
      {"-5", 0},
      {"1", 1024},
      {"2097151", 2147482624},
      {"2097152", 2147483648LL},         // 2 GiB: beyond 32 bits
      {"4194304", 4294967296LL},         // 4 GiB: wraps to 0 in 32 bits
      {"3000000000", 3072000000000LL},   // kilobytes beyond 32 bits
      {"9223372036854775807", LLONG_MAX / 1024 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kb ? c.kb : "(absent)");
    // Both size keys get the same text, so one row checks both conversions.
    Conf(c.kb ? std::string("[General]\r\nMAX_SIZE_ATTACHMENT_IN_KBYTES=") + c.kb +
                    "\r\nMAX_SIZE_APPLICATION_IN_KBYTES=" + c.kb + "\r\n"
              : "[General]\r\n");
    TUserOptions o = Read(TStringList());
    EXPECT_EQ(o.MaxAttachmentSize, c.want);
    EXPECT_EQ(o.MaxApplicationSize, c.want);
  }
}

// A relative DTD folder with backslashes resolves under the home folder, and an absolute one is
// kept. FOP and Xalan become JAVA_HOME/bin/java followed by their parameters, split at spaces with
// quotes grouping "xalan 2.jar". The help path is chosen by the proceedings language.
TEST_F(UserOptions, SettingsOfLocationAndHelp) {
  Conf(
      "[General]\r\nFormCode=EP1001\r\nLocalize=3\r\nFormType=2\r\nsoftware-version=3.0.1\r\n"
      "ShowPageValidation=0\r\nCheckOriginalFileName=0\r\nOldServerInitProcess=1\r\nDBChunkSize=4096\r\n"
      "IPAddress=10.1.2.3\r\nWebPort=8080\r\nCommandGUIEngineCount=7\r\n"
      "[Location]\r\nJAVA_HOME=/opt/jre\r\nFOPParam=-jar fop.jar -q\r\nXalanParam=-jar \"xalan 2.jar\"\r\n"
      "[DTDs]\r\nmain=dtd\\epo\r\nextra=/usr/share/dtd/\r\n"
      "[Help]\r\nen=help/en/index.html\r\nde=help/de/index.html\r\n");
  TUserOptions de = Read(Params({"proceedingslanguage=de"}));
  EXPECT_EQ(de.FormCode, "EP1001");
  EXPECT_EQ(de.Localize, 3);
  EXPECT_EQ(de.FormType, 2);
  EXPECT_EQ(de.SoftwareVersion, "3.0.1");
  EXPECT_FALSE(de.ShowPageValidation);
  EXPECT_FALSE(de.CheckOriginalFileName);
  EXPECT_TRUE(de.OldServerInitProcess);
  EXPECT_EQ(de.IPAddress, "10.1.2.3");
  EXPECT_EQ(de.WebPort, "8080");
  EXPECT_EQ(de.CommandGUIEngineCount, 7);
  // The chunk size is read from the settings into the process-wide value, not into the options.
  EXPECT_EQ(DBChunkSize(), 4096);
  EXPECT_EQ(de.ApplHome, dir_.path());
  ASSERT_EQ(de.DTDDirs.Count(), 2);
  EXPECT_EQ(de.DTDDirs.Strings(0), dir_ / "dtd/epo");
  EXPECT_EQ(de.DTDDirs.Strings(1), "/usr/share/dtd/");
  EXPECT_EQ(de.FOPCommand.prefix, (std::vector<std::string>{"/opt/jre/bin/java", "-jar", "fop.jar", "-q"}));
  EXPECT_EQ(de.XalanCommand.prefix, (std::vector<std::string>{"/opt/jre/bin/java", "-jar", "xalan 2.jar"}));
  EXPECT_EQ(de.HelpPath, "help/de/index.html");
  // Without a help entry of the language: the English one.
  EXPECT_EQ(Read(Params({"proceedingslanguage=fr"})).HelpPath, "help/en/index.html");
}

// Without an ExchangeDir setting the folder is data/exchange under the home folder. A name
// resolves to a path inside it, with backslashes turned into slashes, ".." folded and links
// followed, or to "" if it leaves the folder or is the folder itself. The link "in" stays inside
// and is accepted; "out" and "secret.lnk" lead outside and are refused. A sibling such as
// exchange-other is refused although it shares the text prefix, and a path that does not exist yet
// (new/reply.xml) is accepted.
TEST_F(UserOptions, ExchangePathStaysInsideTheFolder) {
  const std::string exchange = dir_ / "data/exchange";
  dir_.Write("data/exchange/pkg.zip", "zip");
  dir_.Write("data/exchange/sub/app.xml", "<a/>");
  dir_.Write("outside/secret.txt", "secret");
  // The links are set up before the options are read; ExchangePath resolves them when it is
  // called.
  fs::create_directory_symlink(dir_ / "outside", exchange + "/out");
  fs::create_directory_symlink(exchange + "/sub", exchange + "/in");
  fs::create_symlink(dir_ / "outside/secret.txt", exchange + "/secret.lnk");
  TUserOptions o = Read(TStringList());
  ASSERT_EQ(o.ExchangeDir, exchange);
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"pkg.zip", exchange + "/pkg.zip"},
      {"sub/app.xml", exchange + "/sub/app.xml"},
      {"sub\\app.xml", exchange + "/sub/app.xml"},
      {"sub/../pkg.zip", exchange + "/pkg.zip"},
      {"new/reply.xml", exchange + "/new/reply.xml"},  // may not exist yet
      {exchange + "/pkg.zip", exchange + "/pkg.zip"},
      {"in/app.xml", exchange + "/sub/app.xml"},
      {"", ""},
      {".", ""},
      {exchange, ""},
      {"../exchange", ""},
      {"../outside/secret.txt", ""},
      {"..\\outside\\secret.txt", ""},
      {"sub/../../outside/secret.txt", ""},
      {"out/secret.txt", ""},
      {"secret.lnk", ""},
      {dir_ / "outside/secret.txt", ""},
      {"/etc/passwd", ""},
      {dir_ / "data/exchange-other/x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(o.ExchangePath(c.name), c.want);
  }
}

// An ExchangeDir setting with backslashes resolves under the home folder, and an absolute setting
// is used as it is. Either way, names are confined to that folder.
TEST_F(UserOptions, ExchangeDirSetting) {
  dir_.Write("spool/in/x.zip", "zip");
  Conf("[Location]\r\nExchangeDir=spool\\in\r\n");
  TUserOptions o = Read(TStringList());
  EXPECT_EQ(o.ExchangeDir, dir_ / "spool/in");
  EXPECT_EQ(o.ExchangePath("x.zip"), dir_ / "spool/in/x.zip");
  // "../in2" climbs out to a sibling folder, so it gives "".
  EXPECT_EQ(o.ExchangePath("../in2/x.zip"), "");
  Conf("[Location]\r\nExchangeDir=" + (dir_ / "spool") + "\r\n");
  EXPECT_EQ(Read(TStringList()).ExchangePath("in/x.zip"), dir_ / "spool/in/x.zip");
}

}  // namespace
}  // namespace kuvo::test
