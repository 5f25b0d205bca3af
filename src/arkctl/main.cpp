#include "arkctl/commands.h"

int main(int argc, char** argv) {
    // The program's run log and error handler, made here only: every command is given them.
    return ark::ctl::RunArkctl(argc, argv, ark::RunLog(), ark::ErrHandler());
}
