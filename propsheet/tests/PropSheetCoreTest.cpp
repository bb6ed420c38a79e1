// The extension's logic without windows: the ACL names of selected paths
// and the file-manager entries, run for real in a temporary data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "propsheet/PropSheetCore.h"

namespace fs = std::filesystem;
using propsheet::MapSelectedPath;

namespace {

std::string TempDir() {
    char pattern[] = "/tmp/wexa-propsheet-XXXXXX";
    return mkdtemp(pattern);
}

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a command without a shell and returns what it wrote.
std::string RunCommand(const std::vector<std::string>& argv, const std::string& output) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    for (int i = 0; i < 100 && !fs::exists(output); ++i) usleep(50000);  // gio may hand the start on
    usleep(100000);
    return Read(output);
}

TEST(PropSheetCore, SelectedPathsBecomeTheServersAclNames) {
    const std::string root = TempDir();
    fs::create_directories(root + "/data/sub dir");
    std::ofstream(root + "/data/file.txt") << "x";
    fs::create_directory_symlink(root + "/data", root + "/link");
    const struct {
        std::string path, cwd, name;
    } cases[] = {
        {root + "/data", "/", root + "/data/"},             // a folder covers what it holds
        {root + "/data/sub dir/", "/", root + "/data/sub dir/"},
        {root + "/data/file.txt", "/", root + "/data/file.txt"},
        {"data/./file.txt", root, root + "/data/file.txt"},  // relative to the working folder
        {"../data/sub dir/..", root + "/link", root + "/data/"},
        {root + "/link", "/", root + "/link/"},              // the name as selected, a folder behind it
        {root + "/missing", "/", root + "/missing"},
        {"//" + root.substr(1) + "//data", "/", root + "/data/"},
    };
    for (const auto& c : cases) EXPECT_EQ(MapSelectedPath(c.path, c.cwd).ToNarrow(), c.name) << c.path;
    EXPECT_EQ(propsheet::MapSelectedPaths({"", root + "/data/file.txt"}, "/").size(), 1u);
    fs::remove_all(root);
}

TEST(PropSheetCore, ExecArgumentsAreQuotedForDesktopEntries) {
    const struct {
        const char* argument;
        const char* quoted;
    } cases[] = {
        {"/usr/bin/host", "\"/usr/bin/host\""},
        {"/a b/host", "\"/a b/host\""},
        {"/a\"b", "\"/a\\\\\"b\""},
        {"/a$b`c", "\"/a\\\\$b\\\\`c\""},
        {"/a\\b", "\"/a\\\\\\\\b\""},
        {"/100%", "\"/100%%\""},
    };
    for (const auto& c : cases) {
        std::string quoted;
        ASSERT_TRUE(propsheet::QuoteDesktopExecArgument(c.argument, quoted)) << c.argument;
        EXPECT_EQ(quoted, c.quoted) << c.argument;
    }
    std::string quoted;
    EXPECT_FALSE(propsheet::QuoteDesktopExecArgument("/a\nb", quoted));
    EXPECT_EQ(propsheet::QuoteShellWord("it's"), "'it'\\''s'");
}

// Registration writes into the data folder it is given; the entries start
// the program with exactly the selected files as arguments.
TEST(PropSheetCore, RegisteredEntriesStartTheHostWithTheFiles) {
    const std::string root = TempDir();
    const std::string data = root + "/xdg data";
    const std::string output = root + "/args.txt";
    // A stand-in host in a folder whose name needs quoting everywhere (no
    // "%": GLib checks the program before it undoes "%%").
    const std::string hostFolder = root + "/bin it's \"$HOME\" `x`";
    fs::create_directories(hostFolder);
    const std::string host = hostFolder + "/host";
    std::ofstream(host) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$WEXA_ARGS_OUT\"\n";
    chmod(host.c_str(), 0755);
    setenv("WEXA_ARGS_OUT", output.c_str(), 1);

    std::string error;
    ASSERT_TRUE(propsheet::WriteFileManagerEntries(data, host, error)) << error;
    ASSERT_TRUE(propsheet::WriteFileManagerEntries(data, host, error)) << "a second registration replaces";
    const fs::path script = fs::path(data) / "nautilus/scripts/Wexa FTP Server";
    const fs::path menu = fs::path(data) / "kio/servicemenus/wexaftp-permissions.desktop";
    const fs::path app = fs::path(data) / "applications/wexaftp-propertysheet.desktop";
    for (const auto& p : {script, menu, app}) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_NE(fs::status(script).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_NE(Read(menu).find("%F"), std::string::npos);

    const std::vector<std::string> files{root + "/a b.txt", root + "/$(touch pwned)", "--register", root + "/q\"'.txt"};
    const std::string expected = "--\n" + files[0] + "\n" + files[1] + "\n--register\n" + files[3] + "\n";
    std::vector<std::string> argv{script.string()};
    argv.insert(argv.end(), files.begin(), files.end());
    EXPECT_EQ(RunCommand(argv, output), expected);
    EXPECT_FALSE(fs::exists(root + "/pwned"));
    fs::remove(output);

    // The desktop entry as another program reads it.
    if (access("/usr/bin/gio", X_OK) == 0) {
        std::vector<std::string> gio{"/usr/bin/gio", "launch", app.string()};
        gio.insert(gio.end(), {files[0], files[3]});
        EXPECT_EQ(RunCommand(gio, output), "--\n" + files[0] + "\n" + files[3] + "\n");
        EXPECT_EQ(Read(app).find(host), std::string::npos) << "the path goes in quoted, never as it is";
    }

    ASSERT_TRUE(propsheet::RemoveFileManagerEntries(data, error)) << error;
    for (const auto& p : {script, menu, app}) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::exists(fs::path(data) / "applications")) << "folders stay";
    EXPECT_FALSE(propsheet::WriteFileManagerEntries(data, "relative/host", error));
    fs::remove_all(root);
}

}  // namespace
