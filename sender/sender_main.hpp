#pragma once
// tw_sender from start to stop.

namespace tw {

// Exit code: 0 for --version, a cancelled picker and a normal stop; 1 for a
// start-up failure; 2 for an unknown option.
int sender_main(int argc, char** argv);

}  // namespace tw
