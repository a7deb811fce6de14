// SPDX-License-Identifier: GPL-2.0-or-later
#include "hook/hook.h"

// Exits with run_hook's result, so its -1 reaches the caller as 255.
int main(int argc, char** argv) { return kelvo::run_hook(argc, argv); }
