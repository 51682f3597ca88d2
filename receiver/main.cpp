#include "receiver/receiver_main.hpp"

int main(int argc, char** argv) { return tw::receiver_main(argc, argv); }
