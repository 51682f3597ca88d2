#include "hub/collision_watch.hpp"

#include <algorithm>

namespace tw {
namespace {

std::string with_port(const UdpSource& s) { return s.ip + ":" + std::to_string(s.port); }

template <class List>
bool forget(List& list, const std::string& source) {
    return std::erase_if(list, [&](const auto& h) { return h.source == source; }) > 0;
}

template <class List>
bool holds(const List& list, const std::string& source) {
    return std::any_of(list.begin(), list.end(), [&](const auto& h) { return h.source == source; });
}

// Heard now; the longest unheard makes room when the list is full.
template <class List>
void note(List& list, const std::string& source, int64_t now, size_t limit) {
    auto known = std::find_if(list.begin(), list.end(), [&](const auto& h) { return h.source == source; });
    if (known != list.end()) {
        known->at = now;
        return;
    }
    if (list.size() >= limit)
        list.erase(
            std::min_element(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.at < b.at; }));
    list.push_back({source, now});
}

}  // namespace

CollisionWatch::Verdict CollisionWatch::status_moved(const UdpSource& from, const UdpSource& to, int64_t now,
                                                     int64_t forget_after_ms) {
    forget_old(now, forget_after_ms);
    const bool heard_again = forget(replaced_, with_port(to));
    note(replaced_, with_port(from), now, kMaxSources);

    // Another machine with this identity is a collision at once. On one
    // machine a new port is what a restart whose REGISTER was lost looks
    // like; only the port it left, heard again, shows a second program.
    const bool same_machine = from.ip == to.ip;
    Verdict v;
    v.collision = !same_machine || heard_again;
    if (!v.collision) return v;
    v.from = same_machine ? with_port(to) : to.ip;
    v.was = same_machine ? with_port(from) : from.ip;

    const bool told = holds(told_, v.from) && holds(told_, v.was);
    note(told_, v.from, now, kMaxSources);
    note(told_, v.was, now, kMaxSources);
    if (!told) {
        v.first_line = true;
        last_line_ = now;
        changes_since_line_ = 0;
        return v;
    }
    ++changes_since_line_;
    if (now - last_line_ >= kRepeatIntervalMs) {
        v.changes = changes_since_line_;
        last_line_ = now;
        changes_since_line_ = 0;
    }
    return v;
}

void CollisionWatch::register_moved(const UdpSource& from, const UdpSource& to, int64_t now, int64_t forget_after_ms) {
    forget_old(now, forget_after_ms);
    forget(replaced_, with_port(to));
    note(replaced_, with_port(from), now, kMaxSources);
}

void CollisionWatch::forget_old(int64_t now, int64_t forget_after_ms) {
    for (HeardList* list : {&replaced_, &told_})
        std::erase_if(*list, [&](const Heard& h) { return now - h.at > forget_after_ms; });
}

}  // namespace tw
