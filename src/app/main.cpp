#include "app/dispatch.hpp"
#include "app/lazy_libcurl.inc"

int main(int argc, char** argv) { tarnwick::run_main(argc, argv); }
