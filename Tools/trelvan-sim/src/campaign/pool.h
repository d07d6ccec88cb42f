// Campaign work in forked processes: each piece of work runs in a child of
// its own (the board's state as the parent holds it, copied on write), at
// most `jobs` at a time, and hands back its result lines through a file.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace trelvan::sim {

class CampaignPool {
public:
    explicit CampaignPool(unsigned jobs) : jobs_(jobs) {}
    ~CampaignPool();
    CampaignPool(const CampaignPool&) = delete;
    CampaignPool& operator=(const CampaignPool&) = delete;

    // Waits for a free process first (its lines go to `into`). SimError
    // (from here or from a finished child's work) ends the campaign.
    void submit(const std::string& what, std::vector<std::string>& into,
                const std::function<std::vector<std::string>()>& work);
    void finish(std::vector<std::string>& into);

private:
    struct Child {
        pid_t pid;
        std::FILE* out;
        std::string what;
    };
    void reap_one(std::vector<std::string>& into);

    unsigned jobs_;
    std::vector<Child> children_;
};

}  // namespace trelvan::sim
