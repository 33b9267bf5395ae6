#include <iostream>
#include <string>
#include <vector>

#include "orvo_collect/CollectorProgram.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return orvo::collect::runCollector(args, std::cin, std::cout, std::cerr);
}
