/*
 * Program entry point; hub_main's return value becomes the process exit code.
 */
#include "hub/hub_main.hpp"

int main(int argc, char** argv) { return tw::hub_main(argc, argv); }
