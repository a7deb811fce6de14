#include "hook/hook.h"

int main() { return kelvo::run_hook(); }
