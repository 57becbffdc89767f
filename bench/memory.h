// The memory report: peak resident size and heap use of each operation,
// each in a process of its own.
#ifndef VELQUORA_BENCH_MEMORY_H
#define VELQUORA_BENCH_MEMORY_H

namespace bench {

// Prints the memory table; starts one child process per operation and store
// size.
int memory_report();

// The child's side: argv is {exe, "--memory_child", operation index,
// records per file, store directory}.
int memory_child(int argc, char** argv);

}  // namespace bench

#endif  // VELQUORA_BENCH_MEMORY_H
