#include "arkctl/commands.h"

int main(int argc, char** argv) {
    return ark::ctl::RunArkctl(argc, argv);
}
