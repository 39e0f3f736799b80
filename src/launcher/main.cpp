#include "launcher/modes.hpp"

int main(int argc, char** argv) { ferrulink::runMain(argc, argv); }
