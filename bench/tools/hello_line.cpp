// The one-line C++ program of the start-up timings (bench/startup.sh): what a process that prints a line costs.
#include <iostream>
int main() { std::cout << "0.2.17\n"; }
