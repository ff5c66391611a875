// pfctl model draft on a 50 MB recording: the time of a whole run of the program and its peak
// memory against the file's size (goals: under 10 s, under 4 times the size).
//
// The recording is one session with a form-login router (a cookie of the login page, a session
// token on every form, redirects) among a long browsing of large pages: 340 status pages of
// about 120 KB (tables, hidden fields, selects, a script) and 80 images of 100 KB carried as
// Base64, as a browser that recorded for a while writes them.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

constexpr const char *kPfctl = PFCTL_PATH;
constexpr double kGoalSeconds = 10.0;
constexpr double kGoalRatio = 4.0;

Json Entry(const std::string &method, const std::string &path, int status, const std::string &mime, const std::string &body,
           const std::string &postText = "", const std::string &cookie = "", const std::string &setCookie = "") {
    Json request = {{"method", method}, {"url", "http://192.168.1.1" + path}, {"headers", Json::array()}, {"cookies", Json::array()}};
    if (!cookie.empty()) { request["headers"].push_back({{"name", "Cookie"}, {"value", cookie}}); }
    if (!postText.empty()) { request["postData"] = {{"mimeType", "application/x-www-form-urlencoded"}, {"text", postText}}; }
    Json response = {{"status", status}, {"headers", Json::array()}, {"cookies", Json::array()},
                     {"content", {{"mimeType", mime}, {"text", body}}}, {"redirectURL", ""}};
    if (!setCookie.empty()) { response["headers"].push_back({{"name", "Set-Cookie"}, {"value", setCookie}}); }
    if (mime == "image/png") { response["content"]["encoding"] = "base64"; }
    return {{"startedDateTime", "2027-01-04T12:00:00.000Z"}, {"time", 3}, {"request", request}, {"response", response}};
}

std::string StatusPage(int n) {
    std::string page = "<html><head><title>Status " + std::to_string(n) + "</title></head><body>\n";
    page += "<form action=\"/status.cgi\"><input type=\"hidden\" name=\"view\" value=\"v" + std::to_string(n) + "x9\">\n";
    page += "<select name=\"period\"><option value=\"1\">1 h</option><option value=\"24\">1 day</option></select></form>\n<table>\n";
    while (page.size() < 110000) {
        page += "<tr><td>eth" + std::to_string(page.size() % 7) + "</td><td>192.168.1." + std::to_string(page.size() % 250) +
                "</td><td>" + std::to_string(page.size()) + " packets</td><td><input type=\"hidden\" name=\"row\" value=\"" +
                std::to_string(page.size() % 1000) + "\"></td></tr>\n";
    }
    page += "</table><script>var stats = [" + std::string(8000, '1') + "];</script><a href=\"/logout.cgi\">Logout</a></body></html>\n";
    return page;
}

const std::string &Recording() {
    static const std::string path = [] {
        const std::string csrf = "c5f2a9e0d1b7";
        const std::string cookie = "pre=0a1b2c3d4e5f; session=9f8e7d6c5b4a";
        const std::string nat =
            "<html><body><form method=\"post\" action=\"/nat_add.cgi\"><input type=\"hidden\" name=\"csrf\" value=\"" + csrf +
            "\">\n<select name=\"proto\"><option value=\"6\">TCP</option><option value=\"17\">UDP</option>"
            "<option value=\"any\">TCP/UDP</option></select></form>\n<table>\n";
        const std::string withEntry = nat + "<tr><td>1</td><td>pfdraft</td><td>TCP</td><td>47011</td><td>192.168.1.234</td>"
                                            "<td>47012</td><td><a href=\"/nat_del.cgi?idx=1&amp;csrf=" + csrf +
                                      "\">Delete</a></td></tr>\n</table><a href=\"/logout.cgi\">Logout</a></body></html>\n";
        std::vector<Json> entries;
        entries.push_back(Entry("GET", "/login.html", 200, "text/html",
                                "<form method=\"post\" action=\"/login.cgi\"><input type=\"hidden\" name=\"ltoken\" value=\"77aa88bb99cc\">"
                                "<input type=\"text\" name=\"user\"><input type=\"password\" name=\"pw\"></form>\n",
                                "", "", "pre=0a1b2c3d4e5f; Path=/"));
        entries.push_back(Entry("POST", "/login.cgi", 302, "text/html", "", "ltoken=77aa88bb99cc&user=admin&pw=Bench-Pw-1",
                                "pre=0a1b2c3d4e5f", "session=9f8e7d6c5b4a; Path=/"));
        const std::string image(100000, 'Q');
        for (int i = 0; i < 340; ++i) {
            entries.push_back(Entry("GET", "/status" + std::to_string(i) + ".html", 200, "text/html", StatusPage(i), "", cookie));
            if (i % 4 == 0) { entries.push_back(Entry("GET", "/graph" + std::to_string(i) + ".png", 200, "image/png", image, "", cookie)); }
        }
        entries.push_back(Entry("GET", "/nat.html", 200, "text/html", nat + "</table></body></html>\n", "", cookie));
        entries.push_back(Entry("POST", "/nat_add.cgi", 302, "text/html", "", "csrf=" + csrf +
                                "&desc=pfdraft&proto=6&wan_port=47011&lan_ip=192.168.1.234&lan_port=47012", cookie));
        entries.push_back(Entry("GET", "/nat.html", 200, "text/html", withEntry, "", cookie));
        entries.push_back(Entry("GET", "/nat_del.cgi?idx=1&csrf=" + csrf, 302, "text/html", "", "", cookie));
        entries.push_back(Entry("GET", "/nat.html", 200, "text/html", nat + "</table></body></html>\n", "", cookie));
        entries.push_back(Entry("GET", "/logout.cgi", 200, "text/html", "<p>Bye</p>", "", cookie));
        Json har = {{"log", {{"version", "1.2"}, {"entries", entries}}}};
        char dir[] = "/tmp/draft-bench.XXXXXX";
        if (mkdtemp(dir) == nullptr) { std::abort(); }
        std::string file = std::string(dir) + "/session.har";
        FILE *f = std::fopen(file.c_str(), "w");
        std::string text = har.dump();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return file;
    }();
    return path;
}

struct Run {
    double seconds = 0;
    long peakKiB = 0;
    int rc = -1;
};

// One run of pfctl model draft as a child: its wall time and its own peak resident size.
Run DraftOnce(const std::string &har, const std::string &out) {
    timespec a{}, b{};
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t pid = fork();
    if (pid == 0) {
        FILE *in = std::freopen("/dev/null", "r", stdin);
        FILE *o = std::freopen("/dev/null", "w", stdout);
        (void)in;
        (void)o;
        execl(kPfctl, kPfctl, "model", "draft", har.c_str(), "-o", out.c_str(), "--brand", "bench", "--model", "m", "--version",
              "1", "--force", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    clock_gettime(CLOCK_MONOTONIC, &b);
    Run r;
    r.seconds = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) * 1e-9;
    r.peakKiB = ru.ru_maxrss;
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

void BM_Draft50MBRecording(benchmark::State &state) {
    const std::string &har = Recording();
    struct stat st {};
    stat(har.c_str(), &st);
    const double mib = static_cast<double>(st.st_size) / (1 << 20);
    double worstSeconds = 0;
    double worstRatio = 0;
    for (auto _ : state) {
        Run r = DraftOnce(har, har + ".draft");
        if (r.rc != 0) {
            state.SkipWithError("pfctl model draft failed");
            return;
        }
        state.SetIterationTime(r.seconds);
        worstSeconds = std::max(worstSeconds, r.seconds);
        worstRatio = std::max(worstRatio, static_cast<double>(r.peakKiB) / 1024.0 / mib);
    }
    state.counters["file_MiB"] = mib;
    state.counters["worst_s"] = worstSeconds;
    state.counters["peak_per_file_size"] = worstRatio;
    std::printf("recording %.1f MiB: worst %.2f s (goal under %.0f s), peak memory %.2f times its size (goal under %.0f)%s\n", mib,
                worstSeconds, kGoalSeconds, worstRatio, kGoalRatio,
                worstSeconds < kGoalSeconds && worstRatio < kGoalRatio ? "" : "  GOAL MISSED");
}
BENCHMARK(BM_Draft50MBRecording)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
