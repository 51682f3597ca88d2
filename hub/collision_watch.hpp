#pragma once
// Tells an endpoint that moved to a new source from two programs reporting
// with one identity, and keeps the hub's warning about them to one line when
// a collision begins and one every so often while it goes on.
#include <cstdint>
#include <string>
#include <vector>

namespace tw {

struct UdpSource {
    std::string ip;
    uint16_t port = 0;
};

class CollisionWatch {
public:
    static constexpr int64_t kRepeatIntervalMs = 10000;
    // Sources kept in each list; more than that many at once is a flood.
    static constexpr size_t kMaxSources = 8;

    struct Verdict {
        bool collision = false;
        bool first_line = false;  // a collision begins, or brings a new source: warn now
        uint64_t changes = 0;     // non-zero: the reminder is due, with the changes since the last line
        std::string from, was;    // the two sources as the warning names them
    };

    // A STATUS arrived from `to` while the record's source was `from` (they
    // differ). Sources not heard for more than `forget_after_ms` are
    // forgotten, as an endpoint that silent would be.
    Verdict status_moved(const UdpSource& from, const UdpSource& to, int64_t now, int64_t forget_after_ms);
    // A REGISTER moved the record from `from` to `to`: a restart, unless
    // `from` is heard again.
    void register_moved(const UdpSource& from, const UdpSource& to, int64_t now, int64_t forget_after_ms);

private:
    struct Heard {
        std::string source;  // as text
        int64_t at = 0;
    };
    using HeardList = std::vector<Heard>;
    void forget_old(int64_t now, int64_t forget_after_ms);

    HeardList replaced_;  // "ip:port" of sources the record moved away from; never the current one
    HeardList told_;      // sources of the collision as the warning named them
    int64_t last_line_ = 0;
    uint64_t changes_since_line_ = 0;
};

}  // namespace tw
