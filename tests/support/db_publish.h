// Fixtures for router database updates: a file server on 127.0.0.1, publisher keys made by the
// openssl tool, hand-made tar archives (to hold what tar itself would never write) and views of
// the live database as its readers see it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tovutest {

// Python's standard-library file server over a directory; its request log tells what was fetched.
class FileServer {
public:
    FileServer() = default;
    FileServer(const FileServer &) = delete;
    FileServer &operator=(const FileServer &) = delete;
    ~FileServer() { Stop(); }

    bool Start(const std::string &dir);
    void Stop();
    int port() const { return port_; }
    // Published names asked for below /routerdb/, in order.
    std::vector<std::string> Requests() const;

private:
    pid_t pid_ = -1;
    int port_ = -1;
};

// A server whose every answer below /routerdb/ misbehaves the same way, except for the names in
// honest, which it serves from dir: "stall" (headers, then nothing), "trickle" (a byte every
// half second) or "flood" (endless bytes).
class BadServer {
public:
    BadServer() = default;
    BadServer(const BadServer &) = delete;
    BadServer &operator=(const BadServer &) = delete;
    ~BadServer() { Stop(); }

    bool Start(const std::string &dir, const std::string &how, const std::vector<std::string> &honest);
    void Stop();
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = -1;
};

int FreePort();
// A TCP socket listening on a free port of 127.0.0.1 (-1 when none), its port in *port.
int LoopbackListener(int *port);
std::string Base64(const std::string &bytes);

// An Ed25519 key pair made by the openssl tool, as a database publisher would.
struct KeyPair {
    std::string pem;
    std::string publicBase64;
    // False with the tool's output in *error.
    bool Make(const std::string &dir, std::string *error);
    bool Sign(const std::string &file, const std::string &signature, std::string *error) const;
};

// Members of a tar archive written byte by byte (GNU format), so that a test can make any kind.
struct TarMember {
    std::string name;
    char type = '0';
    unsigned mode = 0644;
    std::string data;
    std::string link;
    std::uint64_t declaredSize = UINT64_MAX;  // the header's size when not data.size()
};
std::string TarBytes(const std::vector<TarMember> &members);
// Writes the members as a gzip-compressed archive at path; false on failure.
bool WriteTarGz(const std::string &path, const std::vector<TarMember> &members);

// Every regular file, folder and link below dir with the files' contents, links not followed.
std::map<std::string, std::string> Snapshot(const std::string &dir);
// What a reader of the live database sees: the tree through its links, and the version file.
std::map<std::string, std::string> DatabaseView();
// Loads every model version of the live database; empty, or the models that fail to load.
std::string ModelsThatFailToLoad();
// Leftovers of an update: staging folders below /var/lib/portforward, new files in /etc.
std::vector<std::string> UpdateLeftovers();
// A process of its own that holds the library's lock until killed (the lock is per open file,
// so it truly competes with this one); returns once the lock is taken.
pid_t HoldLockElsewhere();
// Folders below /var/lib/portforward/releases.
int ReleaseCount();

// Kills a change of the live database at moments spread over its run. Each round, arrange(round)
// prepares it and returns what readers are to see should it get through; start() runs it in a
// process (group) of its own and stop(pid) kills it. The kill comes later each round until one
// run gets through, then falls at spread-out moments below that, so no timing of the machine is
// assumed. After each kill readers see the database before or after, and every model loads.
struct KillRounds {
    int sawOld = 0;
    int sawNew = 0;
};
KillRounds KillAtSpreadMoments(int rounds, std::chrono::microseconds first,
                               const std::function<std::map<std::string, std::string>(int)> &arrange,
                               const std::function<pid_t()> &start, const std::function<void(pid_t)> &stop);

}  // namespace tovutest
