#pragma once
// tw_receiver from start to stop.

namespace tw {

// Exit code: 0 after --version, a quit or a stop signal; 1 when start-up
// fails; 2 for an unknown option.
int receiver_main(int argc, char** argv);

}  // namespace tw
