/*
 * Runs pieces of work in forked children and collects their result lines through temporary files
 * opened before the fork, so that parent and child share them. submit() waits in reap_one() while
 * the pool is full, and finish() drains the rest; lines arrive in the order the children end, not
 * in the order of submission. An exception in a child comes back as a line starting with '!',
 * which the parent throws again as a SimError. The lines are complete only after finish(), since
 * the destructor kills what still runs.
 */
#include "pool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "trelvan/sim/board.h"

namespace trelvan::sim {

CampaignPool::~CampaignPool() {
    for (auto& c : children_) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, nullptr, 0);
        std::fclose(c.out);
    }
}

void CampaignPool::submit(const std::string& what, std::vector<std::string>& into,
                          const std::function<std::vector<std::string>()>& work) {
    while (children_.size() >= jobs_) reap_one(into);
    std::FILE* out = std::tmpfile();
    if (!out) throw SimError(std::string("cannot make a file for a campaign process: ") + std::strerror(errno));
    // Text still buffered here would be copied into the child and could come out twice if the work
    // there flushes it.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        std::fclose(out);
        throw SimError(std::string("cannot start a campaign process: ") + std::strerror(errno));
    }
    if (pid == 0) {
        int code = 0;
        try {
            for (const std::string& line : work()) std::fprintf(out, "%s\n", line.c_str());
        } catch (const std::exception& e) {
            std::fprintf(out, "!%s\n", e.what());
            code = 1;
        }
        std::fflush(out);
        _exit(code);  // nothing of the parent's (atexit handlers, buffers) runs twice
    }
    children_.push_back({pid, out, what});
}

void CampaignPool::finish(std::vector<std::string>& into) {
    while (!children_.empty()) reap_one(into);
}

void CampaignPool::reap_one(std::vector<std::string>& into) {
    int st = 0;
    pid_t pid = -1;
    do pid = waitpid(-1, &st, 0);
    while (pid < 0 && errno == EINTR);
    if (pid < 0) throw SimError(std::string("waiting for a campaign process: ") + std::strerror(errno));
    auto it = std::find_if(children_.begin(), children_.end(), [&](const Child& c) { return c.pid == pid; });
    if (it == children_.end()) return;
    Child c = *it;
    children_.erase(it);
    // The entry has left children_, so the destructor no longer closes this file; the guard does,
    // on the throws below as well.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(c.out, std::fclose);
    if (WIFSIGNALED(st)) throw SimError("the process of " + c.what + " died of signal " + std::to_string(WTERMSIG(st)));
    // The file offset is shared with the child and stands at the end of what it wrote.
    std::rewind(c.out);
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    std::string error;
    while ((n = getline(&buf, &cap, c.out)) > 0) {
        std::string line(buf, size_t(n));
        if (line.back() == '\n') line.pop_back();
        if (!line.empty() && line[0] == '!') error = line.substr(1);
        else into.push_back(std::move(line));
    }
    std::free(buf);
    if (!error.empty()) throw SimError(error);
}

}  // namespace trelvan::sim
