// ledra-img: the engine and the partition library over image files.
#include <string>
#include <vector>

#include "ledra-img/command.h"
#include "ledra-img/local.h"

int main(int argc, char** argv) {
    ledraimg::local::PrepareStandardStreams();
    std::vector<std::string> words = ledraimg::local::Arguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return ledraimg::Run(static_cast<int>(words.size()), pointers.data());
}
