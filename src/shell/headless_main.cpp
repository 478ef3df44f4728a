// brenix-headless: the back end without a window. Requests arrive one JSON
// object per line on standard input; answers and pushed events leave one per
// line on standard output.
#include "shell/console.h"

int main() {
    brenix::run_headless();
}
