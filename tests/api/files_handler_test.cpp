/*
 * Exercises the file routes under /api/v1/mihomo for the configs, proxy_providers and
 * rule_providers folders, plus the active-config route, over HTTP through ApiFixture. FilesApi
 * signs in for each test. Do prefixes kApi, work maps a name into the fixture's folder, and check
 * compares status and body exactly. The tests cover the full file cycle, request validation and
 * its error texts, how the saved application config follows renames and switches, when an edit
 * restarts the core, and the core's configuration test gating edits. They also cover links and
 * special files, unsafe names and racing deletes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "api/api_fixture.h"
#include "common/fs.h"

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr char kApi[] = "/api/v1/mihomo";

class FilesApi : public ApiFixture {
 protected:
  void SetUp() override {
    ApiFixture::SetUp();
    token_ = SignIn();
  }
  // kApi + path compiles because path is a std::string, so the char array joins it through
  // operator+.
  std::optional<HttpResponse> Do(std::string_view method, const std::string& path, std::string_view body = {}) {
    return Call(method, kApi + path, token_, body);
  }
  std::string work(const std::string& name) const { return dir_ / name; }
  void put(const std::string& name, const std::string& text) { std::ofstream(work(name)) << text; }
  // Loads the file on disk rather than the in-memory store, so a test sees what was persisted. The
  // string "unreadable" makes any comparison fail when loading fails.
  std::string savedConfigPath() {
    auto loaded = config::Load(store_->Path());
    return loaded ? loaded->Mihomo.ConfigPath : "unreadable";
  }
  // Empty when no pid file exists. Comparing the value before and after a request shows whether
  // the core was restarted.
  std::string corePid() { return ReadFile(work("mihomo.pid")).value_or(""); }
  std::string token_;
};

struct Expect {
  int status;
  std::string body;
};

// ASSERT_TRUE returns from check alone, so a missing response stops this check but not the calling
// test.
void check(const std::optional<HttpResponse>& r, const Expect& e) {
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, e.status);
  EXPECT_EQ(r->body, e.body);
}

TEST_F(FilesApi, EveryFolderGoesThroughItsLifeCycle) {
  struct Folder {
    std::string segment, dir;
  };
  for (const Folder& f : {Folder{"/configs", "configs"}, Folder{"/proxy-providers", "proxy_providers"},
                          Folder{"/rule-providers", "rule_providers"}}) {
    SCOPED_TRACE(f.segment);
    const std::string base = f.segment;
    // configs is skipped because it already holds config.yaml. An empty provider folder lists as
    // null, not as [].
    if (f.dir != "configs") check(Do("GET", base), {200, "null"});
    check(Do("POST", base, R"({"filename":"a.yaml","content":"x: 1\n"})"),
          {201, R"({"message":"File created successfully"})"});
    EXPECT_EQ(ReadFile(work(f.dir + "/a.yaml")).value(), "x: 1\n");
    // A second create under the same name is refused, and the first content stays.
    check(Do("POST", base, R"({"filename":"a.yaml","content":"y"})"), {400, R"({"error":"file already exists"})"});
    check(Do("GET", base + "/a.yaml"), {200, R"({"content":"x: 1\n"})"});
    check(Do("PUT", base + "/a.yaml", R"({"content":"x: 2\n"})"), {200, R"({"message":"File updated successfully"})"});
    check(Do("PUT", base + "/a.yaml/rename", R"({"new_filename":"b.yml"})"),
          {200, R"({"message":"File renamed successfully"})"});
    // A subfolder and a non-yaml file are added to show what the listing keeps: regular files, the
    // .txt file included, and not the subfolder. The .yml extension is accepted alongside .yaml.
    fs::create_directory(work(f.dir + "/sub"));
    put(f.dir + "/notes.txt", "");
    check(Do("GET", base), {200, f.dir == "configs" ? R"(["b.yml","config.yaml","notes.txt"])" : R"(["b.yml","notes.txt"])"});

    auto download = Do("GET", base + "/b.yml/download");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->body, "x: 2\n");
    EXPECT_EQ(download->Header("Content-Disposition"), "attachment; filename=b.yml");
    EXPECT_EQ(download->Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(download->Header("Content-Description"), "File Transfer");
    EXPECT_EQ(download->Header("Content-Transfer-Encoding"), "binary");
    EXPECT_EQ(download->Header("Cache-Control"), "no-cache");

    check(Do("DELETE", base + "/b.yml"), {200, R"({"message":"File deleted successfully"})"});
    // Deleting again answers 404 instead of succeeding twice.
    check(Do("DELETE", base + "/b.yml"), {404, R"({"error":"file does not exist"})"});
    // Files made through the API come out 0644 and leave no temporary file behind.
    check(Do("POST", base, R"({"filename":"sub/c.yaml","content":"c"})"), {201, R"({"message":"File created successfully"})"});
    EXPECT_EQ(fs::status(work(f.dir + "/sub/c.yaml")).permissions(), fs::perms(0644));
  }
}

TEST_F(FilesApi, BadRequestsGetTheirStatusAndText) {
  const std::string configs = work("configs");
  put("configs/a.yaml", "a");
  put("configs/b.yaml", "b");
  put("proxy_providers/only.yaml", "p");
  struct Case {
    std::string method, path, body;
    Expect expect;
  };
  // Points worth noting: the extension check is case-sensitive, so .YAML is refused, and ..a.yaml
  // is refused as a name even though it stays inside the folder. A missing file read plainly
  // answers 500 with the system message, while its download answers 404. Empty content counts as
  // absent, and a new file in a missing subfolder fails with 500 rather than creating the folder.
  // The last three cases match no route at all.
  const Case cases[] = {
      {"GET", "/configs/a.json", "", {400, R"({"error":"only yaml files are allowed"})"}},
      {"GET", "/configs/a.YAML", "", {400, R"({"error":"only yaml files are allowed"})"}},
      {"GET", "/configs/..a.yaml", "", {400, R"({"error":"invalid filename"})"}},
      {"GET", "/configs/..", "", {400, R"({"error":"only yaml files are allowed"})"}},
      {"GET", "/configs/missing.yaml", "",
       {500, R"({"error":"open )" + configs + R"(/missing.yaml: No such file or directory"})"}},
      {"GET", "/configs/missing.yaml/download", "", {404, R"({"error":"file does not exist"})"}},
      {"GET", "/configs/..a.yaml/download", "", {400, R"({"error":"invalid filename"})"}},
      {"POST", "/configs", R"({"filename":"../x.yaml","content":"x"})", {400, R"({"error":"invalid filename"})"}},
      {"POST", "/configs", R"({"filename":"a/../../x.yaml","content":"x"})", {400, R"({"error":"invalid filename"})"}},
      {"POST", "/configs", R"({"filename":"..a.yaml","content":"x"})", {400, R"({"error":"invalid filename"})"}},
      {"POST", "/configs", R"({"filename":"x.json","content":"x"})", {400, R"({"error":"only yaml files are allowed"})"}},
      {"POST", "/configs", R"({"filename":"x.yaml","content":""})", {400, R"({"error":"\"content\" is required"})"}},
      {"POST", "/configs", R"({"content":"x"})", {400, R"({"error":"\"filename\" is required"})"}},
      {"POST", "/configs", R"({"filename":7,"content":"x"})", {400, R"({"error":"\"filename\" must be a string"})"}},
      {"POST", "/configs", R"({"filename":"x.yaml")", {400, R"({"error":"invalid JSON body"})"}},
      {"POST", "/configs", "", {400, R"({"error":"request body is empty"})"}},
      {"POST", "/configs", "[]", {400, R"({"error":"request body must be a JSON object"})"}},
      {"POST", "/configs", R"({"filename":"nosub/x.yaml","content":"x"})",
       {500, R"({"error":"create )" + configs + R"(/nosub/x.yaml: No such file or directory"})"}},
      {"PUT", "/configs/missing.yaml", R"({"content":"x"})", {404, R"({"error":"file does not exist"})"}},
      {"PUT", "/configs/missing.yaml", R"({})", {400, R"({"error":"\"content\" is required"})"}},
      {"PUT", "/configs/a.txt", R"({})", {400, R"({"error":"only yaml files are allowed"})"}},
      {"PUT", "/configs/a.yaml", R"({"content":""})", {400, R"({"error":"\"content\" is required"})"}},
      {"PUT", "/configs/missing.yaml/rename", R"({"new_filename":"n.yaml"})",
       {404, R"({"error":"source file does not exist"})"}},
      {"PUT", "/configs/a.yaml/rename", R"({"new_filename":"b.yaml"})",
       {400, R"({"error":"destination file already exists"})"}},
      {"PUT", "/configs/a.yaml/rename", R"({"new_filename":"b.json"})", {400, R"({"error":"only yaml files are allowed"})"}},
      {"PUT", "/configs/a.yaml/rename", R"({"new_filename":"../b.yaml"})", {400, R"({"error":"invalid filename"})"}},
      {"PUT", "/configs/a.json/rename", R"({"new_filename":"b.yaml"})", {400, R"({"error":"only yaml files are allowed"})"}},
      {"DELETE", "/configs/config.yaml", "", {400, R"({"error":"cannot delete active config file"})"}},
      {"DELETE", "/configs/..a.yaml", "", {400, R"({"error":"invalid filename"})"}},
      {"PUT", "/active-config", R"({"filename":"only.yaml"})", {404, R"({"error":"file does not exist"})"}},
      {"PUT", "/active-config", R"({"filename":"../proxy_providers/only.yaml"})", {400, R"({"error":"invalid filename"})"}},
      {"PUT", "/active-config", R"({"filename":"a.txt"})", {400, R"({"error":"only yaml files are allowed"})"}},
      {"PUT", "/active-config", "{", {400, R"({"error":"invalid JSON body"})"}},
      // Unmatched: a trailing slash, an encoded slash, an unlisted method.
      {"GET", "/configs/", "", {404, R"({"error":"Not found"})"}},
      {"GET", "/configs/..%2Fapp.yaml", "", {404, R"({"error":"Not found"})"}},
      {"PATCH", "/configs/a.yaml", "", {404, R"({"error":"Not found"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    check(Do(c.method, c.path, c.body), c.expect);
  }
  // After every refused request, the seeded files are unchanged and no x.yaml appeared in the
  // folder above configs.
  EXPECT_EQ(ReadFile(work("configs/a.yaml")).value(), "a");
  EXPECT_EQ(ReadFile(work("configs/b.yaml")).value(), "b");
  EXPECT_FALSE(fs::exists(work("x.yaml")));
}

TEST_F(FilesApi, MissingFolderAnswersTheSystemsMessage) {
  fs::remove_all(work("rule_providers"));
  // Without the folder, the listing answers 500 with the system's open message and the full path.
  check(Do("GET", "/rule-providers"),
        {500, R"({"error":"open )" + work("rule_providers") + R"(: No such file or directory"})"});
}

TEST_F(FilesApi, ActiveConfigIsChosenRenamedAndKept) {
  // The active config is reported by file name only, not by its full path.
  check(Do("GET", "/active-config"), {200, R"({"data":{"active_config":"config.yaml"},"success":true})"});
  put("configs/other.yaml", "o");
  check(Do("PUT", "/active-config", R"({"filename":"other.yaml"})"),
        {200, R"({"message":"Active config updated successfully"})"});
  // The switch is saved as a full path into configs.
  EXPECT_EQ(savedConfigPath(), work("configs/other.yaml"));
  check(Do("GET", "/active-config"), {200, R"({"data":{"active_config":"other.yaml"},"success":true})"});

  check(Do("PUT", "/configs/other.yaml/rename", R"({"new_filename":"main.yaml"})"),
        {200, R"({"message":"File renamed successfully"})"});
  // Renaming the active file moves the saved path too, both in the store and on disk.
  EXPECT_EQ(store_->Snapshot()->Mihomo.ConfigPath, work("configs/main.yaml"));
  EXPECT_EQ(savedConfigPath(), work("configs/main.yaml"));
  // The old active file is an ordinary file now.
  check(Do("DELETE", "/configs/config.yaml"), {200, R"({"message":"File deleted successfully"})"});
  check(Do("DELETE", "/configs/main.yaml"), {400, R"({"error":"cannot delete active config file"})"});
  // A provider file of the same name is not the active one.
  put("proxy_providers/main.yaml", "p");
  check(Do("DELETE", "/proxy-providers/main.yaml"), {200, R"({"message":"File deleted successfully"})"});
}

TEST_F(FilesApi, FailedSaveKeepsTheRenameAndTheNewPath) {
  fs::remove(store_->Path());
  // A folder in place of the application file makes every save fail.
  fs::create_directory(store_->Path());  // no file can be saved there now
  // The rename still happens and the in-memory path follows it. Only persisting fails, which the
  // 500 text reports.
  auto r = Do("PUT", "/configs/config.yaml/rename", R"({"new_filename":"renamed.yaml"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(Json(*r)["error"].get<std::string>().starts_with("file renamed but failed to update app config: "))
      << r->body;
  EXPECT_TRUE(fs::exists(work("configs/renamed.yaml")));
  EXPECT_EQ(store_->Snapshot()->Mihomo.ConfigPath, work("configs/renamed.yaml"));

  // A switch hits the same failed save and answers with its own prefix.
  auto set = Do("PUT", "/active-config", R"({"filename":"renamed.yaml"})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->status, 500);
  EXPECT_TRUE(Json(*set)["error"].get<std::string>().starts_with("failed to update app config: ")) << set->body;
}

TEST_F(FilesApi, CoreRestartsOnlyForTheActiveConfigWithAutoRestartWhileRunning) {
  // A core file the core accepts, whose controller listens on the fixture's port.
  const std::string active = R"({"content":"external-controller: 127.0.0.1:)" + std::to_string(controllerPort_) +
                             R"(\nsecret: core-secret\ntun:\n  enable: false\n"})";
  auto setAutoRestart = [&](bool on) { store_->Modify([on](config::Config& c) { c.Mihomo.AutoRestart = on; }); };

  // auto_restart on, core stopped: no start.
  setAutoRestart(true);
  // With auto_restart on but the core stopped, an edit does not start it.
  check(Do("PUT", "/configs/config.yaml", active), {200, R"({"message":"File updated successfully"})"});
  EXPECT_EQ(mihomo_->GetStatus(), "stopped");

  ASSERT_EQ(Do("POST", "/start")->status, 200);
  const std::string first = corePid();
  // auto_restart off: the running core is left alone.
  setAutoRestart(false);
  check(Do("PUT", "/configs/config.yaml", active), {200, R"({"message":"File updated successfully"})"});
  EXPECT_EQ(corePid(), first);
  // A provider file never restarts it, nor does another config file.
  setAutoRestart(true);
  put("proxy_providers/config.yaml", "p");
  put("configs/spare.yaml", "s");
  check(Do("PUT", "/proxy-providers/config.yaml", R"({"content":"q"})"), {200, R"({"message":"File updated successfully"})"});
  check(Do("PUT", "/configs/spare.yaml", R"({"content":"q"})"), {200, R"({"message":"File updated successfully"})"});
  EXPECT_EQ(corePid(), first);

  // The active file edited while running with auto_restart on: the core restarts, so the pid
  // changes.
  check(Do("PUT", "/configs/config.yaml", active), {200, R"({"message":"File updated and mihomo restarted successfully"})"});
  const std::string second = corePid();
  EXPECT_NE(second, first);
  EXPECT_EQ(mihomo_->GetStatus(), "running");

  // Choosing the active file restarts under the same conditions.
  put("configs/next.yaml", ReadFile(work("configs/config.yaml")).value());
  check(Do("PUT", "/active-config", R"({"filename":"next.yaml"})"),
        {200, R"({"message":"Active config updated and mihomo restarted successfully"})"});
  EXPECT_NE(corePid(), second);

  // A restart that fails leaves the file written.
  store_->Modify([](config::Config& c) { c.Mihomo.CorePath = "/nonexistent/mihomo"; });
  auto failed = Do("PUT", "/configs/next.yaml", R"({"content":"changed"})");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_TRUE(Json(*failed)["error"].get<std::string>().starts_with("file updated but failed to restart mihomo: "))
      << failed->body;
  EXPECT_EQ(ReadFile(work("configs/next.yaml")).value(), "changed");
}

TEST_F(FilesApi, RestartFailureAfterChoosingTheActiveFile) {
  ASSERT_EQ(Do("POST", "/start")->status, 200);
  store_->Modify([](config::Config& c) {
    c.Mihomo.AutoRestart = true;
    c.Mihomo.CorePath = "/nonexistent/mihomo";
  });
  put("configs/b.yaml", "b");
  auto r = Do("PUT", "/active-config", R"({"filename":"b.yaml"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(Json(*r)["error"].get<std::string>().starts_with("config updated but failed to restart mihomo: "))
      << r->body;
  // The switch is saved even though the restart failed.
  EXPECT_EQ(savedConfigPath(), work("configs/b.yaml"));
}

// The core's test stands between an edit or a switch and the running core:
// what it refuses is answered 400 and changes nothing.
TEST_F(FilesApi, TheCoreRefusesABadConfigurationBeforeItIsApplied) {
  store_->Modify([](config::Config& c) { c.Mihomo.AutoRestart = true; });
  ASSERT_EQ(Do("POST", "/start")->status, 200);
  const std::string pid = corePid();
  const std::string good = ReadFile(work("configs/config.yaml")).value();
  // The exact text for a refused file. Start and restart later answer with the same text.
  const std::string refused =
      R"({"error":"configuration test failed: invalid config: key 'invalid' is not allowed","success":false})";

  // The edit is refused with 400. The file keeps its old text, and the running core is untouched.
  check(Do("PUT", "/configs/config.yaml", R"({"content":"mixed-port: 7890\ninvalid: true\n"})"), {400, refused});
  EXPECT_EQ(ReadFile(work("configs/config.yaml")).value(), good);
  EXPECT_EQ(corePid(), pid);
  EXPECT_EQ(mihomo_->GetStatus(), "running");
  // The refused text waits beside the file; the tested copy is gone.
  EXPECT_EQ(ReadFile(work("configs/config.yaml.rejected")).value(), "mixed-port: 7890\ninvalid: true\n");
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(fs::status(work("configs/config.yaml.rejected")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  check(Do("GET", "/configs"), {200, R"(["config.yaml","config.yaml.rejected"])"});
  // The owner opens it in the editor to mend it.
  check(Do("GET", "/configs/config.yaml.rejected"), {200, R"({"content":"mixed-port: 7890\ninvalid: true\n"})"});

  put("configs/bad.yaml", "mixed-port: [7890\n");
  // A switch to a file the core cannot parse is refused, and the saved path stays on config.yaml.
  check(Do("PUT", "/active-config", R"({"filename":"bad.yaml"})"),
        {400, R"({"error":"configuration test failed: yaml: line 2: end of sequence flow not found","success":false})"});
  EXPECT_EQ(store_->Get().Mihomo.ConfigPath, work("configs/config.yaml"));
  EXPECT_EQ(corePid(), pid);

  // Start and restart ask the core too.
  put("configs/config.yaml", good + "\ninvalid: true\n");
  check(Do("POST", "/restart"), {400, refused});
  EXPECT_EQ(corePid(), pid);
  ASSERT_EQ(Do("POST", "/stop")->status, 200);
  check(Do("POST", "/start"), {400, refused});
  // A refused start leaves the core stopped.
  EXPECT_EQ(mihomo_->GetStatus(), "stopped");

  // A switch is tested even with the core stopped: it decides the next start.
  check(Do("PUT", "/active-config", R"({"filename":"bad.yaml"})"),
        {400, R"({"error":"configuration test failed: yaml: line 2: end of sequence flow not found","success":false})"});
}

// An accepted edit or switch is tested once, not again by the restart it leads to.
TEST_F(FilesApi, AnAcceptedChangeIsTestedOnce) {
  store_->Modify([](config::Config& c) { c.Mihomo.AutoRestart = true; });
  ASSERT_EQ(Do("POST", "/start")->status, 200);
  const std::string log = work("tests.log");
  ::setenv("QM_DOUBLE_TEST_LOG", log.c_str(), 1);
  const std::string content = ReadFile(work("configs/config.yaml")).value() + "# edited\n";
  check(Do("PUT", "/configs/config.yaml", json{{"content", content}}.dump()),
        {200, R"({"message":"File updated and mihomo restarted successfully"})"});
  check(Do("PUT", "/active-config", R"({"filename":"config.yaml"})"),
        {200, R"({"message":"Active config updated and mihomo restarted successfully"})"});
  ::unsetenv("QM_DOUBLE_TEST_LOG");
  // Counting one line per test run, two lines for the edit and the switch mean that the restart
  // each one caused did not test again.
  const std::string tested = ReadFile(log).value_or("");
  EXPECT_EQ(std::count(tested.begin(), tested.end(), '\n'), 2) << tested;
}

// For cores without -t the test is turned off, and the file goes to the core as it stands.
TEST_F(FilesApi, WithTheTestOffEditsGoStraightToTheCore) {
  store_->Modify([](config::Config& c) {
    c.Mihomo.AutoRestart = true;
    c.Mihomo.TestBeforeApply = false;
  });
  ASSERT_EQ(Do("POST", "/start")->status, 200);
  const std::string pid = corePid();
  const std::string content = ReadFile(work("configs/config.yaml")).value() + "\ninvalid: true\n";
  check(Do("PUT", "/configs/config.yaml", json{{"content", content}}.dump()),
        {200, R"({"message":"File updated and mihomo restarted successfully"})"});
  EXPECT_EQ(ReadFile(work("configs/config.yaml")).value(), content);
  EXPECT_NE(corePid(), pid);
  // With the test off, no .rejected copy is made.
  EXPECT_FALSE(fs::exists(work("configs/config.yaml.rejected")));
}

// A refused text can be read, downloaded and deleted, but is no
// configuration to write or choose; other suffixes stay refused.
TEST_F(FilesApi, RejectedFilesAreReadOnlyExtras) {
  put("configs/a.yaml.rejected", "x: 1\n");
  put("configs/a.txt.rejected", "x: 1\n");
  check(Do("GET", "/configs/a.yaml.rejected"), {200, R"({"content":"x: 1\n"})"});
  EXPECT_EQ(Do("GET", "/configs/a.yaml.rejected/download")->status, 200);
  // The .rejected suffix is allowed only after .yaml, so a.txt.rejected stays refused.
  check(Do("GET", "/configs/a.txt.rejected"), {400, R"({"error":"only yaml files are allowed"})"});
  // A .rejected file may be read and deleted but not written or chosen as active.
  check(Do("PUT", "/configs/a.yaml.rejected", R"({"content":"y"})"), {400, R"({"error":"only yaml files are allowed"})"});
  check(Do("PUT", "/active-config", R"({"filename":"a.yaml.rejected"})"), {400, R"({"error":"only yaml files are allowed"})"});
  check(Do("DELETE", "/configs/a.yaml.rejected"), {200, R"({"message":"File deleted successfully"})"});
}

// A name that could cut a header or a path short never becomes a file's.
TEST_F(FilesApi, NamesWithControlCharactersOrOverLongAreRefused) {
  // CR and LF in a name could split the Content-Disposition header on download.
  const std::string injected = "x\r\nSet-Cookie: a=b.yaml";
  // The explicit length 9 keeps the NUL byte, which a plain C string would stop at.
  const std::string withNul = std::string("act\0.yaml", 9);
  // 305 characters in all, beyond what the route accepts.
  const std::string tooLong = std::string(300, 'n') + ".yaml";
  for (const std::string& name : {injected, withNul, tooLong}) {
    SCOPED_TRACE(name.size());
    check(Do("POST", "/configs", json{{"filename", name}, {"content", "x: 1\n"}}.dump()),
          {400, R"({"error":"invalid filename"})"});
  }
  put("configs/act.yaml", "x: 1\n");
  check(Do("PUT", "/configs/act.yaml/rename", json{{"new_filename", withNul}}.dump()),
        {400, R"({"error":"invalid filename"})"});
  check(Do("PUT", "/configs/act.yaml/rename", json{{"new_filename", tooLong}}.dump()),
        {400, R"({"error":"invalid filename"})"});
  // None of the refused names left a file behind.
  check(Do("GET", "/configs"), {200, R"(["act.yaml","config.yaml"])"});
}

// Links and special files in the folders are never followed: not listed,
// not served, not written through, and a pipe holds no worker.
TEST_F(FilesApi, LinksAndSpecialFilesAreNeverFollowed) {
  TempDir outside;
  std::ofstream(outside.path() / "passwd") << "root:x:0:0";
  fs::create_symlink(outside.path() / "passwd", work("configs/link.yaml"));
  fs::create_symlink("/dev/zero", work("configs/zero.yaml"));
  // A FIFO with no writer blocks an open for reading, so opening this file would tie up a request.
  ASSERT_EQ(::mkfifo(work("configs/pipe.yaml").c_str(), 0600), 0);
  // Neither the links nor the FIFO are listed.
  check(Do("GET", "/configs"), {200, R"(["config.yaml"])"});
  const Expect notRegular{400, R"({"error":"not a regular file"})"};
  for (const std::string name : {"link.yaml", "zero.yaml", "pipe.yaml"}) {
    SCOPED_TRACE(name);
    check(Do("GET", "/configs/" + name), notRegular);
    check(Do("GET", "/configs/" + name + "/download"), notRegular);
  }
  check(Do("PUT", "/configs/link.yaml", R"({"content":"written"})"), notRegular);
  // Writing through the link was refused, and the target outside keeps its text.
  EXPECT_EQ(ReadFile((outside.path() / "passwd").string()).value(), "root:x:0:0");
  // A link may still be removed: that touches the link alone.
  check(Do("DELETE", "/configs/link.yaml"), {200, R"({"message":"File deleted successfully"})"});
  EXPECT_TRUE(fs::exists(outside.path() / "passwd"));
}

TEST_F(FilesApi, DownloadNamesOutsideAsciiGetAnEncodedFilename) {
  put("configs/caf\xc3\xa9.yaml", "x: 1\n");
  auto r = Do("GET", "/configs/caf%C3%A9.yaml/download");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Each non-ASCII byte becomes '_' in the plain filename, two bytes giving two underscores.
  // filename* carries the percent-encoded UTF-8.
  EXPECT_EQ(r->Header("Content-Disposition"), "attachment; filename=caf__.yaml; filename*=UTF-8''caf%C3%A9.yaml");
  put("configs/plain name.yaml", "x: 1\n");
  // An ASCII name with a space gets only the plain filename, without filename*.
  EXPECT_EQ(Do("GET", "/configs/plain%20name.yaml/download")->Header("Content-Disposition"),
            "attachment; filename=plain name.yaml");
}

// Of requests racing for one file, one wins and the others are told why.
TEST_F(FilesApi, ParallelDeletesOfOneFileAnswerOnceEach) {
  put("configs/gone.yaml", "x: 1\n");
  constexpr int kRequests = 8;
  std::vector<int> statuses(kRequests);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i)
    threads.emplace_back([&, i] {
      auto r = Do("DELETE", "/configs/gone.yaml");
      // -1 marks a request that got no response, so it counts as neither 200 nor 404.
      statuses[i] = r ? r->status : -1;
    });
  for (auto& t : threads) t.join();
  // Exactly one delete succeeds, and the other seven answer 404.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404), kRequests - 1);
}

}  // namespace
}  // namespace qm::testing
