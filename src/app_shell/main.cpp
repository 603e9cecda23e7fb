#include "app_shell/startup.h"

int main(int argc, char** argv) { return app_shell::run(argc, argv); }
