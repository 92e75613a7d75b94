// Loads an address as the sign-in's browser would and follows its redirects:
//
//   fake_browser URL
//
// prints the status and address of the last page ("200 http://...") and
// exits 0 when that page answered 200, 1 otherwise.
#include <iostream>

#include "fakes/fake_browser.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fake_browser URL\n";
        return 2;
    }
    auto page = kavex::fakes::browse(argv[1]);
    if (!page) {
        std::cerr << page.error() << "\n";
        return 1;
    }
    std::cout << page->status << " " << page->url << std::endl;
    return page->status == 200 ? 0 : 1;
}
