#include "hook/hook.h"

int main(int argc, char** argv) { return kelvo::run_hook(argc, argv); }
