#include "support/db_publish.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <tovu/portforward.h>

#include "lib/internal/paths.h"
#include "support/files.h"
#include "support/programs.h"

namespace tovutest {

namespace fs = std::filesystem;

namespace {

constexpr char kServerLog[] = "/tmp/server.log";

bool Accepts(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(s);
    return ok;
}

pid_t StartPython(const std::vector<std::string> &args, int port) {
    pid_t pid = StartProgram(args, kServerLog);
    for (int i = 0; pid > 0 && i < 200; ++i) {
        if (Accepts(port)) { return pid; }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        WaitProgram(pid);
    }
    return -1;
}

void StopProcess(pid_t *pid) {
    if (*pid > 0) {
        kill(*pid, SIGKILL);
        WaitProgram(*pid);
        *pid = -1;
    }
}

// Run with python -c, so sys.argv[1] to sys.argv[4] are the port, folder, mode and comma-separated
// honest names. The promised length of 1 << 40 bytes keeps a client expecting more, and a mode
// other than stall or trickle floods. With a thread per request, honest names are still served
// while another answer hangs.
constexpr char kBadServer[] = R"PY(
import http.server, os, sys, time
directory, how, honest = sys.argv[2], sys.argv[3], sys.argv[4].split(',')
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = self.path.rsplit('/', 1)[-1]
        if name in honest:
            data = open(os.path.join(directory, name), 'rb').read()
            self.send_response(200)
            self.send_header('Content-Length', str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_response(200)
        self.send_header('Content-Length', str(1 << 40))
        self.end_headers()
        self.wfile.flush()
        try:
            while True:
                if how == 'stall':
                    time.sleep(3600)
                elif how == 'trickle':
                    self.wfile.write(b'x'); self.wfile.flush(); time.sleep(0.5)
                else:
                    self.wfile.write(b'\0' * 65536)
        except OSError:
            pass
http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), Handler).serve_forever()
)PY";

// Fills the field with width - 1 zero-padded octal digits and a closing null: mode 0644 in 8 bytes
// becomes "0000644". A 12-byte size field thus holds values up to 8 GiB less one.
void PutOctal(char *field, std::size_t width, std::uint64_t value) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

std::string Header(const std::string &name, char type, unsigned mode, std::uint64_t size, const std::string &link) {
    char h[512] = {};
    std::memcpy(h, name.data(), name.size() < 100 ? name.size() : 100);
    PutOctal(h + 100, 8, mode);
    PutOctal(h + 108, 8, 0);
    PutOctal(h + 116, 8, 0);
    PutOctal(h + 124, 12, size);
    PutOctal(h + 136, 12, 1700000000);
    h[156] = type;
    std::memcpy(h + 157, link.data(), link.size() < 100 ? link.size() : 100);
    std::memcpy(h + 257, "ustar  ", 8);
    std::memcpy(h + 265, "root", 4);
    std::memcpy(h + 297, "root", 4);
    // The checksum is the sum of the 512 header bytes with its own field counted as eight spaces,
    // so the blanks go in first and the sum is taken once the other fields are set.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) { sum += c; }
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    return std::string(h, sizeof h);
}

// The outer % 512 keeps data that already ends on a block boundary from growing: 513 bytes gain
// 511, while 512 or 0 bytes gain none.
std::string Padded(const std::string &data) { return data + std::string((512 - data.size() % 512) % 512, '\0'); }

// Keys are full paths; dir itself gets no entry. A missing dir sets ec and leaves the tree empty.
// With follow, a link that now points elsewhere shows up as changed contents under the same paths.
void Walk(const fs::path &dir, bool follow, std::map<std::string, std::string> *tree) {
    std::error_code ec;
    auto options = follow ? fs::directory_options::follow_directory_symlink : fs::directory_options::none;
    for (auto it = fs::recursive_directory_iterator(dir, options, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path &p = it->path();
        if (!follow && it->is_symlink()) {
            (*tree)[p] = "<link " + fs::read_symlink(p, ec).string() + ">";
        } else if (it->is_directory()) {
            (*tree)[p] = "<dir>";
        } else {
            (*tree)[p] = ReadFile(p);
        }
    }
}

}  // namespace

// Binding to port 0 lets the kernel pick a free port, and getsockname tells which. The socket is
// closed so that the server can bind the port itself; -1 means no port was found.
int FreePort() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    close(s);
    return port;
}

int LoopbackListener(int *port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(s, 4) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (s >= 0) { close(s); }
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return s;
}

bool FileServer::Start(const std::string &dir) {
    port_ = FreePort();
    // With -u Python does not buffer its output, so Requests can read the request lines while the
    // server is still running.
    pid_ = StartPython({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port_),
                        "--directory", dir},
                       port_);
    return pid_ > 0;
}

void FileServer::Stop() { StopProcess(&pid_); }

// A logged "GET /routerdb/a.tgz HTTP/1.1" yields a.tgz, the text from the mark to the next space.
// A name fetched twice appears twice. The log stays after Stop, until another server is started.
std::vector<std::string> FileServer::Requests() const {
    std::vector<std::string> names;
    std::string log = ReadFile(kServerLog);
    const std::string mark = "\"GET /routerdb/";
    for (std::size_t pos = log.find(mark); pos != std::string::npos; pos = log.find(mark, pos + 1)) {
        std::size_t start = pos + mark.size();
        names.push_back(log.substr(start, log.find(' ', start) - start));
    }
    return names;
}

bool BadServer::Start(const std::string &dir, const std::string &how, const std::vector<std::string> &honest) {
    std::string list;
    for (const std::string &n : honest) { list += (list.empty() ? "" : ",") + n; }
    port_ = FreePort();
    pid_ = StartPython({"/usr/bin/python3", "-c", kBadServer, std::to_string(port_), dir, how, list}, port_);
    return pid_ > 0;
}

void BadServer::Stop() { StopProcess(&pid_); }

std::string Base64(const std::string &bytes) {
    // Every started group of 3 bytes takes 4 characters, plus one for the null that
    // EVP_EncodeBlock appends: a 32-byte key needs 45, and the resize then cuts it to 44.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool KeyPair::Make(const std::string &dir, std::string *error) {
    fs::create_directories(dir);
    pem = dir + "/key.pem";
    if (Run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", pem}, error) != 0 ||
        Run({"/usr/bin/openssl", "pkey", "-in", pem, "-pubout", "-outform", "DER", "-out", dir + "/pub.der"}, error) !=
            0) {
        return false;
    }
    std::string der = ReadFile(dir + "/pub.der");
    if (der.size() < 32) { return false; }
    // The DER form of an Ed25519 public key ends with the raw 32-byte key, so the tail is taken
    // and the algorithm prefix dropped.
    publicBase64 = Base64(der.substr(der.size() - 32));
    return true;
}

bool KeyPair::Sign(const std::string &file, const std::string &signature, std::string *error) const {
    // Ed25519 signs the message itself, not a digest made beforehand, hence -rawin.
    return Run({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in", file, "-out", signature},
               error) == 0;
}

std::string TarBytes(const std::vector<TarMember> &members) {
    std::string out;
    for (const TarMember &m : members) {
        // The name field holds 100 bytes. A longer name goes first in an 'L' record of its own,
        // its closing null counted: 120 characters give a size of 121. The member's own header
        // then carries just the first 100.
        if (m.name.size() > 100) {
            std::string longName = m.name + '\0';
            out += Header("././@LongLink", 'L', 0644, longName.size(), "") + Padded(longName);
        }
        // A declared size changes the header alone; the data written stays as given, so the two
        // can disagree on purpose.
        std::uint64_t size = m.declaredSize != UINT64_MAX ? m.declaredSize : m.data.size();
        out += Header(m.name, m.type, m.mode, size, m.link) + Padded(m.data);
    }
    // Two zero blocks mark the end of a tar archive.
    return out + std::string(1024, '\0');
}

bool WriteTarGz(const std::string &path, const std::vector<TarMember> &members) {
    std::string tar = path + ".tar";
    WriteFile(tar, TarBytes(members));
    std::string out;
    // gzip replaces the .tar with .tar.gz, hence the rename below. -n leaves out file name and
    // time, so they do not make equal archives differ.
    if (Run({"/bin/gzip", "-n", "-f", tar}, &out) != 0) { return false; }
    std::error_code ec;
    fs::rename(tar + ".gz", path, ec);
    return !ec;
}

std::map<std::string, std::string> Snapshot(const std::string &dir) {
    std::map<std::string, std::string> tree;
    Walk(dir, false, &tree);
    return tree;
}

std::map<std::string, std::string> DatabaseView() {
    std::map<std::string, std::string> view;
    Walk("/var/lib/portforward/routerdb", true, &view);
    // The walked keys are absolute paths, so this bare one cannot clash with them. A missing
    // version file reads as empty.
    view["version"] = ReadFile("/var/lib/portforward/routerdb_version");
    return view;
}

// Walks brand/model/version; the description must load with a result of at least 0 and the script
// with exactly 0. A database folder that cannot be opened also gives an empty string, so presence
// has to be checked separately, as by DatabaseView.
std::string ModelsThatFailToLoad() {
    std::string failed;
    std::error_code ec;
    const fs::path root = "/var/lib/portforward/routerdb";
    for (const auto &brand : fs::directory_iterator(root, ec)) {
        for (const auto &model : fs::directory_iterator(brand.path(), ec)) {
            for (const auto &version : fs::directory_iterator(model.path(), ec)) {
                if (!version.is_directory()) { continue; }
                HashNode *desc = nullptr;
                ListNode *script = nullptr;
                bool ok = TOVUPFConfGet(&desc, (version.path() / "router.des").c_str(), 1, 1, nullptr) >= 0 &&
                          RouterDBLoad((version.path() / "router.tov").c_str(), &script, 1) == 0;
                TOVUPFConfFree(desc);
                TOVURouterScriptFree(script);
                if (!ok) { failed += fs::relative(version.path(), root).string() + " "; }
            }
        }
    }
    return failed;
}

std::vector<std::string> UpdateLeftovers() {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator("/var/lib/portforward", ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind("staging.", 0) == 0 || name.find(".tovu-") != std::string::npos) { left.push_back(e.path()); }
    }
    for (const auto &e : fs::directory_iterator("/etc/portforward", ec)) {
        if (e.path().filename().string().find(".tovu-") != std::string::npos) { left.push_back(e.path()); }
    }
    for (const char *old : {tovu::paths::kTmpDbVersion, tovu::paths::kTmpArchive, tovu::paths::kTmpSignature}) {
        if (FileExists(old)) { left.push_back(old); }
    }
    return left;
}

pid_t HoldLockElsewhere() {
    pid_t holder = fork();
    if (holder == 0) {
        if (TOVUPFLockAcquire(1) != 0) { _exit(1); }
        pause();
        _exit(0);
    }
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int fd = open(tovu::paths::kLock, O_RDONLY);
        bool taken = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) { close(fd); }
        if (taken) { break; }
    }
    return holder;
}

int ReleaseCount() {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/var/lib/portforward/releases", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// The view from arrange must differ from the one before the change, or a finished run counts as
// old. stop must return only when the process is gone, since the database is read right after it.
// Give first at least 3 microseconds: below that, the rounded growth by 135/100 leaves the delay
// unchanged.
KillRounds KillAtSpreadMoments(int rounds, std::chrono::microseconds first,
                               const std::function<std::map<std::string, std::string>(int)> &arrange,
                               const std::function<pid_t()> &start, const std::function<void(pid_t)> &stop) {
    KillRounds seen;
    auto delay = first;
    auto through = std::chrono::microseconds(0);
    for (int i = 0; i < rounds && !testing::Test::HasFatalFailure(); ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        auto after = arrange(i);
        if (testing::Test::HasFatalFailure()) { break; }
        auto before = DatabaseView();
        // Since 7 and 16 share no factor, 16 rounds in a row hit each sixteenth of through once.
        // With through at 16 ms, round 3 waits 6 ms and round 4 waits 13 ms.
        auto wait = through.count() == 0 ? delay : through * ((i * 7) % 16 + 1) / 16;
        pid_t pid = start();
        std::this_thread::sleep_for(wait);
        stop(pid);
        auto now = DatabaseView();
        // Whatever is not the old view must be the complete new one; a mixture fails the check
        // below.
        if (now == before) {
            ++seen.sawOld;
        } else {
            EXPECT_EQ(now, after);
            ++seen.sawNew;
            if (through.count() == 0) { through = wait; }
        }
        EXPECT_EQ(ModelsThatFailToLoad(), "");
        delay = delay * 135 / 100;
    }
    return seen;
}

}  // namespace tovutest
