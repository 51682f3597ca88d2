#include "sender/sender_main.hpp"

int main(int argc, char** argv) { return tw::sender_main(argc, argv); }
