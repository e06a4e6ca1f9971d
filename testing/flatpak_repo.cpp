#include "testing/flatpak_repo.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace testing_support {

namespace {

namespace fs = std::filesystem;

// A 1x1 PNG image: the icon's pixels do not matter, only that it is a PNG.
constexpr unsigned char kPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00,
    0x00, 0x00, 0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x64, 0xf8, 0xcf, 0x50, 0x0f, 0x00, 0x03,
    0x86, 0x01, 0x80, 0x5a, 0x34, 0x7d, 0x6b, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42,
    0x60, 0x82};

std::string ErrnoText(int number) { return std::error_code(number, std::generic_category()).message(); }

base::Result<std::string> MakeTempDir(const std::string& prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/" + prefix + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail("mkdtemp " + pattern + ": " + ErrnoText(errno));
  // Readable by every user: a daemon under test may run as another one.
  ::chmod(pattern.c_str(), 0755);
  return pattern;
}

base::Result<void> WriteText(const std::string& path, std::string_view content, fs::perms mode = fs::perms(0644)) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return base::Fail("mkdir for " + path + ": " + ec.message());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return base::Fail("write " + path);
  fs::permissions(path, mode, ec);
  return base::Ok();
}

base::Result<void> WriteGzip(const std::string& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  gzFile file = ::gzopen(path.c_str(), "wb");
  if (file == nullptr) return base::Fail("gzopen " + path);
  const int written = ::gzwrite(file, content.data(), static_cast<unsigned>(content.size()));
  if (::gzclose(file) != Z_OK || written != static_cast<int>(content.size())) return base::Fail("gzwrite " + path);
  return base::Ok();
}

base::Result<std::string> RunFlatpak(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {"flatpak"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = RunCommand(argv, env, std::chrono::seconds(60));
  if (!ran) return base::Fail(ran.error());
  if (ran->exit_code != 0) {
    std::string text = "flatpak";
    for (const auto& a : args) text += " " + a;
    return base::Fail(text + ": exit " + std::to_string(ran->exit_code) + ": " + ran->output);
  }
  return ran->output;
}

std::string Catalogue(const std::string& version) {
  const std::string id = FlatpakRepo::kAppID;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<components version=\"0.8\" origin=\"flatpak\">\n"
         "<component type=\"desktop-application\">\n"
         "  <id>" + id + "</id>\n"
         "  <name>" + FlatpakRepo::kAppName + "</name>\n"
         "  <summary>" + FlatpakRepo::kAppSummary + "</summary>\n"
         "  <description><p>An app for tests; nothing ever runs it.</p></description>\n"
         "  <project_license>" + FlatpakRepo::kAppLicense + "</project_license>\n"
         "  <url type=\"homepage\">https://example.org/hello</url>\n"
         "  <icon type=\"cached\" width=\"64\" height=\"64\">" + id + ".png</icon>\n"
         "  <categories><category>" + FlatpakRepo::kAppCategory + "</category></categories>\n"
         "  <launchable type=\"desktop-id\">" + id + ".desktop</launchable>\n"
         "  <releases><release version=\"" + version + "\" timestamp=\"1704067200\"/></releases>\n"
         "</component>\n"
         "</components>\n";
}

std::string RuntimeRef() {
  return std::string(FlatpakRepo::kRuntimeID) + "/x86_64/" + FlatpakRepo::kRuntimeBranch;
}

}  // namespace

base::Result<std::unique_ptr<FlatpakRepo>> FlatpakRepo::Build() {
  auto root = MakeTempDir("flatpak-repo");
  if (!root) return base::Fail(root.error());
  std::unique_ptr<FlatpakRepo> repo(new FlatpakRepo());
  repo->root_ = *root;
  repo->repo_ = *root + "/repo";

  // The runtime: a metadata file and a few files under /usr.
  const std::string runtime = repo->root_ + "/runtime";
  if (auto w = WriteText(runtime + "/metadata", "[Runtime]\nname=" + std::string(kRuntimeID) + "\nruntime=" +
                                                    RuntimeRef() + "\nsdk=" + RuntimeRef() + "\n");
      !w) {
    return base::Fail(w.error());
  }
  if (auto w = WriteText(runtime + "/usr/share/quillmoor-test/README", "a runtime for tests\n"); !w) {
    return base::Fail(w.error());
  }
  fs::create_directories(runtime + "/files");
  if (auto e = repo->Export({"--runtime", runtime, kRuntimeBranch}); !e) return base::Fail(e.error());

  if (auto w = WriteText(repo->root_ + "/quillmoor-test.flatpakrepo",
                         "[Flatpak Repo]\nTitle=" + std::string(kRepoTitle) + "\nUrl=" + repo->Url() + "\n");
      !w) {
    return base::Fail(w.error());
  }

  std::lock_guard lock(repo->mu_);
  if (auto w = repo->WriteApp(kFirstVersion); !w) return base::Fail(w.error());
  if (auto e = repo->Export({repo->root_ + "/app", kAppBranch}); !e) return base::Fail(e.error());
  if (auto u = RunFlatpak({"build-update-repo", repo->repo_}); !u) return base::Fail(u.error());
  repo->version_ = kFirstVersion;
  return repo;
}

base::Result<FlatpakRepo*> FlatpakRepo::Shared() {
  static std::mutex mu;
  static std::unique_ptr<FlatpakRepo> shared;
  std::lock_guard lock(mu);
  if (!shared) {
    auto built = Build();
    if (!built) return base::Fail(built.error());
    shared = std::move(*built);
  }
  return shared.get();
}

FlatpakRepo::~FlatpakRepo() {
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

std::string FlatpakRepo::Version() const {
  std::lock_guard lock(mu_);
  return version_;
}

base::Result<void> FlatpakRepo::Publish(const std::string& version) {
  std::lock_guard lock(mu_);
  if (auto w = WriteApp(version); !w) return w;
  if (auto e = Export({root_ + "/app", kAppBranch}); !e) return e;
  if (auto u = RunFlatpak({"build-update-repo", repo_}); !u) return base::Fail(u.error());
  version_ = version;
  return base::Ok();
}

std::string FlatpakRepo::FlatpakrefText(const std::string& suggested_remote) const {
  return "[Flatpak Ref]\nName=" + std::string(kAppID) + "\nBranch=" + kAppBranch + "\nUrl=" + Url() +
         "\nIsRuntime=false\nSuggestRemoteName=" + suggested_remote + "\n";
}

// The app's build directory: metadata, a command that is never run, and the
// files a store reads (desktop entry, icon, metainfo, catalogue), with the
// exported copies that `flatpak build-finish` would make.
base::Result<void> FlatpakRepo::WriteApp(const std::string& version) {
  const std::string app = root_ + "/app";
  const std::string id = kAppID;
  const std::string png(reinterpret_cast<const char*>(kPng), sizeof kPng);
  const std::string desktop =
      "[Desktop Entry]\nType=Application\nName=" + std::string(kAppName) + "\nExec=hello\nIcon=" + id + "\n";
  const std::string metainfo = Catalogue(version);
  struct File {
    std::string path;
    std::string content;
    fs::perms mode;
  };
  const File files[] = {
      {"metadata",
       "[Application]\nname=" + id + "\nruntime=" + RuntimeRef() + "\nsdk=" + RuntimeRef() + "\ncommand=hello\n",
       fs::perms(0644)},
      {"files/bin/hello", "#!/bin/sh\necho hello " + version + "\n", fs::perms(0755)},
      {"files/share/applications/" + id + ".desktop", desktop, fs::perms(0644)},
      {"files/share/icons/hicolor/64x64/apps/" + id + ".png", png, fs::perms(0644)},
      {"files/share/app-info/icons/flatpak/64x64/" + id + ".png", png, fs::perms(0644)},
      {"export/share/applications/" + id + ".desktop", desktop, fs::perms(0644)},
      {"export/share/icons/hicolor/64x64/apps/" + id + ".png", png, fs::perms(0644)},
  };
  for (const File& f : files) {
    if (auto w = WriteText(app + "/" + f.path, f.content, f.mode); !w) return w;
  }
  // The metainfo document holds the single component of the catalogue.
  const std::string component =
      metainfo.substr(metainfo.find("<component "), metainfo.find("</components>") - metainfo.find("<component "));
  if (auto w = WriteText(app + "/files/share/metainfo/" + id + ".metainfo.xml",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + component);
      !w) {
    return w;
  }
  return WriteGzip(app + "/files/share/app-info/xmls/" + id + ".xml.gz", metainfo);
}

base::Result<void> FlatpakRepo::Export(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"build-export", "--disable-fsync", "--disable-sandbox", "--no-update-summary",
                                  repo_};
  // "--runtime" is an option and must come before the repository.
  std::vector<std::string> rest = args;
  if (!rest.empty() && rest.front() == "--runtime") {
    all.insert(all.begin() + 1, "--runtime");
    rest.erase(rest.begin());
  }
  all.insert(all.end(), rest.begin(), rest.end());
  auto ran = RunFlatpak(all);
  if (!ran) return base::Fail(ran.error());
  return base::Ok();
}

// --- FlatpakHome ---------------------------------------------------------------

base::Result<std::unique_ptr<FlatpakHome>> FlatpakHome::Create(FlatpakHomeOptions options) {
  auto root = MakeTempDir("flatpak-home");
  if (!root) return base::Fail(root.error());
  std::unique_ptr<FlatpakHome> home(new FlatpakHome());
  home->root_ = *root;
  std::error_code ec;
  for (const std::string& dir : {home->DataHome(), home->Home() + "/.config", home->Home() + "/.cache",
                                 home->SystemInstallation(), home->root_ + "/no-triggers"}) {
    fs::create_directories(dir, ec);
    if (ec) return base::Fail("mkdir " + dir + ": " + ec.message());
  }
  if (options.owner_uid != static_cast<uid_t>(-1)) {
    for (const auto& entry : fs::recursive_directory_iterator(home->root_)) {
      if (::chown(entry.path().c_str(), options.owner_uid, options.owner_gid) != 0) {
        return base::Fail("chown " + entry.path().string() + ": " + ErrnoText(errno));
      }
    }
    if (::chown(home->root_.c_str(), options.owner_uid, options.owner_gid) != 0) {
      return base::Fail("chown " + home->root_ + ": " + ErrnoText(errno));
    }
  }
  if (options.apply_to_process) {
    for (const std::string& entry : home->Env()) {
      const std::size_t eq = entry.find('=');
      home->applied_.push_back(std::make_unique<ScopedEnv>(entry.substr(0, eq), entry.c_str() + eq + 1));
    }
    home->applied_.push_back(std::make_unique<ScopedEnv>("FLATPAK_USER_DIR", nullptr));
  }
  return home;
}

FlatpakHome::~FlatpakHome() {
  applied_.clear();
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
}

std::vector<std::string> FlatpakHome::Env() const {
  return {"HOME=" + Home(),
          "XDG_DATA_HOME=" + DataHome(),
          "XDG_CONFIG_HOME=" + Home() + "/.config",
          "XDG_CACHE_HOME=" + Home() + "/.cache",
          "FLATPAK_SYSTEM_DIR=" + SystemInstallation(),
          // No cache-update triggers after installs: they only cost time here.
          "FLATPAK_TRIGGERSDIR=" + root_ + "/no-triggers"};
}

base::Result<std::string> FlatpakHome::Flatpak(const std::vector<std::string>& args) const {
  std::vector<std::string> env = Env();
  // RunCommand cannot unset a variable; an empty FLATPAK_USER_DIR would not
  // do, so the user installation is named outright.
  env.push_back("FLATPAK_USER_DIR=" + UserInstallation());
  return RunFlatpak(args, env);
}

}  // namespace testing_support
