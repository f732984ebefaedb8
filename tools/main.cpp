// reg: the registry command-line tool.
#include <iostream>
#include <string>
#include <vector>

#include "tools/RegTool.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return regtool::Run(args, std::cin, std::cout, std::cerr);
}
