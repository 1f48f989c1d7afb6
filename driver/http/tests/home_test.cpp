// The home pages, the receipt upload and the folder listings, on a temporary shop folder.
#include "morvane/http/home.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "http_test_support.h"
#include "morvane/http/folder_listing.h"
#include "morvane/http/router.h"

namespace morvane::http {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Calls the handlers directly, without a server. env_ holds the address of cfg_, so a test that
// changes a cfg_ field after SetUp changes what the next handler call sees. Both are members of
// the fixture and live equally long.
class Pages : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_ = testing::testConfig(dir_.path());
        env_.cfg = &cfg_;
        env_.log = log_.logger;
        // Computed once here, unlike the fields read through env_.cfg: a test that changes the
        // extensions in cfg_ later has to set this again.
        env_.firstExtension = cfg_.GetFirstExtensionSpecified();
    }
    // Passes a hand-built request straight to printareBon, with no router or middleware in front.
    // That is why the body-complete flag and the client address are parameters: no connection
    // exists to supply them.
    RecordingWriter upload(const std::string &method, const std::string &body,
                           const std::string &query = "", bool complete = true,
                           std::string remote = "10.0.0.5:40000") {
        RecordingWriter w;
        Request r;
        r.Method = method;
        r.Path = "/bonuri";
        r.RawQuery = query;
        r.Body = body;
        r.BodyComplete = complete;
        r.RemoteAddr = std::move(remote);
        printareBon(env_, w, r);
        return w;
    }
    // Lists the scan folder itself, not its subfolders. The order of a directory_iterator is
    // unspecified, so with more than one file compare sizes or sets, not sequences. It throws when
    // the folder does not exist.
    std::vector<std::string> scanned() {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir_ / "bonuri"))
            names.push_back(e.path().filename().string());
        return names;
    }

    testing::TempDir dir_;
    testing::RecordingLogger log_;
    Config cfg_;
    Env env_;
};

TEST_F(Pages, TheHomePageFollowsTheListingFlagAndTheModeAtEachRequest) {
    struct Case {
        bool listing, embedded;
        // has must appear in the page and hasNot must be absent, so each row proves that the flags
        // both add their own text and take away that of the other setting.
        const char *has, *hasNot;
    } cases[] = {
        {true, false, "href=\"/executate\">Bonuri executate", "documentatia:"},
        {true, true, "href=\"/raspuns\">Bonuri raspuns", "POST /bonuri"},
        {false, false, "<b>httpPermiteListareDirBonuri</b>", "Bonuri executate"},
        {false, true, "documentatia:</b> <a href=\"https://docs.morvane.invalid\"", "POST /bonuri"},
    };
    for (const auto &c : cases) {
        cfg_.Rulare->HTTPDirectoryListing = c.listing;
        cfg_.Rulare->Embedded = c.embedded;
        RecordingWriter w;
        Request r;
        // An unusual method on purpose: the page is expected with status 200 whatever the method.
        r.Method = "DELETE";
        homepage(env_, w, r);
        EXPECT_EQ(w.status, 200);
        EXPECT_EQ(w.headers.Get("Content-Type"), "text/html");
        EXPECT_THAT(w.body, HasSubstr("<title>Interfata web pentru driverul Morvane</title>"));
        EXPECT_THAT(w.body, HasSubstr("Morvane Interfata web v2.0.1</h1>"));
        EXPECT_THAT(w.body, HasSubstr(c.has));
        EXPECT_THAT(w.body, Not(HasSubstr(c.hasNot)));
    }
    cfg_.Rulare->Embedded = false;
    EXPECT_THAT(HomePage(false, false),
                HasSubstr("<b>Pentru a putea tipari este necesar un request POST /bonuri iar "
                          "body-ul trebuie sa contina comenzile de bon.</b>"));
}

TEST_F(Pages, AnUploadIsStoredInTheScanDirectoryUnderItsNameAddressAndStamp) {
    auto w = upload("POST", "S,1,______,_,__;Paine;1;1;1;1;1;0;0;;\r\n", "nume=a.inp");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_THAT(w.body, MatchesRegex("a_10_0_0_5_40000_[0-9]{4}(_[0-9]{2}){5}_[0-9]{3}\\.inp"));
    // The folder holds this one file and nothing else, so no temporary file stays behind. It is an
    // ASSERT because the checks below open the file by this name.
    ASSERT_EQ(scanned(), std::vector<std::string>{w.body});
    fs::path stored = dir_ / "bonuri" / w.body;
    EXPECT_EQ(testing::readFile(stored), "S,1,______,_,__;Paine;1;1;1;1;1;0;0;;\r\n");
    // umask can only be read by setting it, so it is set to 0 and put back at once. It belongs to
    // the whole process: a file created by another thread between the two calls would get the wide
    // mode.
    mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    // The mode follows the umask of whoever runs the test: with 022 the file must have 0644, with
    // 077 it must have 0600.
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

    // No name: the default one; a folder part is dropped, so the file stays in the folder.
    EXPECT_THAT(upload("POST", "x").body, StartsWith("bon_HTTP_10_0_0_5_40000_"));
    // The query is percent-decoded first, to "../x", and only then loses its folder part, which
    // leaves "x". In the opposite order the encoded slash would get through.
    EXPECT_THAT(upload("POST", "x", "nume=..%2Fx").body, StartsWith("x_10_0_0_5_40000_"));
    // Only the colons of the IPv6 address are replaced, so "[::1]:5000" becomes "[__1]_5000". The
    // angle brackets of the name are kept too, which is one reason the reply must be plain text
    // with nosniff.
    EXPECT_THAT(upload("POST", "x", "nume=%3Cb%3E.inp", true, "[::1]:5000").body,
                StartsWith("<b>_[__1]_5000_"));
    // The upload of a.inp and the three after it.
    EXPECT_EQ(scanned().size(), 4u);
}

TEST_F(Pages, UploadsInTheSameMillisecondGetStampsOfTheirOwn) {
    // This clock is never advanced, so all five stamps are asked for at the same instant and must
    // still differ. The set drops duplicates, which makes its size the count of distinct stamps.
    FakeClock clock;
    std::set<std::string> stamps;
    for (int i = 0; i < 5; ++i)
        stamps.insert(UniqueFileStamp(clock));
    EXPECT_EQ(stamps.size(), 5u);
    std::set<std::string> names;
    // These uploads share the default name and the client address, so the stamp alone keeps them
    // apart. The fake clock is not handed to env_ and plays no part here.
    for (int i = 0; i < 20; ++i)
        names.insert(upload("POST", "x").body);
    EXPECT_EQ(names.size(), 20u);
    // Counted on disk as well: two uploads given one name would leave fewer files than replies.
    EXPECT_EQ(scanned().size(), 20u);
}

TEST_F(Pages, UploadRefusals) {
    struct Case {
        const char *name;
        std::string method, body;
        // False only in the oversized case. upload() skips the code that reads a body from a
        // connection, so the mark of a body cut short is set by hand.
        bool complete;
        int status;
        std::string text;
    } cases[] = {
        {"GET", "GET", "", true, 405,
         "Pentru a putea tipari bonuri este necesar un request POST /bonuri iar body-ul trebuie "
         "sa contina comenzile de bon.\n"},
        {"PUT", "PUT", "x", true, 405,
         "Pentru a putea tipari bonuri este necesar un request POST /bonuri iar body-ul trebuie "
         "sa contina comenzile de bon.\n"},
        {"empty", "POST", "", true, 400, "Nu exista in body bon pentru tiparire!\n"},
        {"one byte over", "POST", std::string(209716, 'x'), false, 400,
         "Marimea maxima admisa de 0.2MB per fisier de bon a fost atinsa la fisierul "
         "bon_HTTP.inp! Marime actuala 0 MB.\n"},
    };
    for (const auto &c : cases) {
        auto w = upload(c.method, c.body, "", c.complete);
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(w.body, c.text) << c.name;
    }
    // Has to come before the accepted upload below, which does store a file.
    EXPECT_TRUE(scanned().empty());
    // The limit itself is still accepted: 0.2 MB is 0.2 * 1048576 = 209715.2, so 209715 bytes fit
    // and 209716 do not.
    EXPECT_EQ(upload("POST", std::string(209715, 'x')).status, 200);
}

TEST_F(Pages, AnUploadIntoAFolderThatIsGoneFailsWith500AndLeavesNothing) {
    fs::remove_all(dir_ / "bonuri");
    auto w = upload("POST", "x");
    EXPECT_EQ(w.status, 500);
    EXPECT_THAT(w.body, HasSubstr("open "));
    // The handler must report the missing folder and not create it again.
    EXPECT_FALSE(fs::exists(dir_ / "bonuri"));
}

// Adds a populated raspuns folder and a router to Pages. Some entries lie inside the folder, while
// two links lead out of it to a file holding the word "secret", which no reply may contain.
class Listing : public Pages {
protected:
    void SetUp() override {
        // Goes first: it builds the configuration on dir_, and writeFile makes no folders, so
        // raspuns has to exist before the files below are written.
        Pages::SetUp();
        fs::path raspuns = dir_ / "raspuns";
        testing::writeFile(raspuns / "bon.inp_2025.txt", "S,1,DT1,1,Ok;\r\n");
        testing::writeFile(raspuns / "bon_embedded_1.json", "{}");
        // A legal file name that is also markup, used to check the escaping in the page and in the
        // link.
        testing::writeFile(raspuns / "<img src=x onerror=alert(1)>.txt", "x");
        fs::create_directory(raspuns / "zile");
        testing::writeFile(dir_ / "config.json", "{\"secret\":1}");
        // Two ways out of the folder: iesire.txt links to the file above it, sus to the whole
        // temporary folder.
        fs::create_symlink(dir_ / "config.json", raspuns / "iesire.txt");
        fs::create_directory_symlink(dir_.path(), raspuns / "sus");
        router_.Handle("/raspuns/", FolderListing("/raspuns", raspuns.string()));
        // Catches what no other route takes, so a path that leaves /raspuns/ ends at "home" and
        // not at a file.
        router_.Handle("/", [](ResponseWriter &w, Request &) { (void)w.Write("home"); });
    }
    RecordingWriter get(const std::string &path) {
        RecordingWriter w;
        Request r;
        r.Method = "GET";
        r.Path = path;
        router_.ServeHTTP(w, r);
        return w;
    }
    Router router_;
};

TEST_F(Listing, AFolderListsItsEntriesEscapedAndOnlyThoseThatStayInside) {
    auto w = get("/raspuns/");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_THAT(w.body, HasSubstr("<a href=\"./bon.inp_2025.txt\">bon.inp_2025.txt</a>"));
    EXPECT_THAT(w.body, HasSubstr("<a href=\"./zile/\">zile/</a>"));
    // The same name is escaped in two ways: percent-encoded in the href, where "<" is %3C and a
    // blank is %20, and as HTML entities in the visible text.
    EXPECT_THAT(w.body, HasSubstr("<a href=\"./%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E.txt\">"
                                  "&lt;img src=x onerror=alert(1)&gt;.txt</a>"));
    EXPECT_THAT(w.body, Not(HasSubstr("<img")));
    // Both links resolve outside raspuns, so the listing leaves them out altogether.
    EXPECT_THAT(w.body, Not(HasSubstr("iesire")));
    EXPECT_THAT(w.body, Not(HasSubstr("sus")));
}

TEST_F(Listing, FilesAreServedAsTextAndNothingOutsideTheFolderIsReached) {
    auto txt = get("/raspuns/bon.inp_2025.txt");
    EXPECT_EQ(txt.status, 200);
    EXPECT_EQ(txt.body, "S,1,DT1,1,Ok;\r\n");
    EXPECT_EQ(txt.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(txt.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(get("/raspuns/bon_embedded_1.json").headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(get("/raspuns/<img src=x onerror=alert(1)>.txt").headers.Get("Content-Type"),
              "text/plain; charset=utf-8");

    struct Case {
        // The first row is answered by the router, which cleans the ".." and redirects. The links
        // get the same 404 as a name that does not exist, so the reply does not tell them apart. A
        // folder without its final slash is redirected, since the "./" links of a listing resolve
        // correctly only with it.
        const char *path;
        int status;
        const char *location;
    } cases[] = {
        {"/raspuns/../config.json", 301, "/config.json"},
        {"/raspuns/iesire.txt", 404, ""},
        {"/raspuns/sus/config.json", 404, ""},
        {"/raspuns/nu-exista.txt", 404, ""},
        {"/raspuns/zile", 301, "./zile/"},
        {"/raspuns", 301, "/raspuns/"},
    };
    for (const auto &c : cases) {
        auto w = get(c.path);
        EXPECT_EQ(w.status, c.status) << c.path;
        EXPECT_EQ(w.headers.Get("Location"), c.location) << c.path;
        EXPECT_THAT(w.body, Not(HasSubstr("secret"))) << c.path;
    }
    // Past the route table's redirect, a ".." step is still refused.
    RecordingWriter w;
    Request r;
    r.Method = "GET";
    r.Path = "/raspuns/../config.json";
    // Called without the router, so the path arrives with its ".." intact and the listing's own
    // check has to answer.
    FolderListing("/raspuns", (dir_ / "raspuns").string())(w, r);
    EXPECT_EQ(w.status, 400);
}

} // namespace
} // namespace morvane::http
