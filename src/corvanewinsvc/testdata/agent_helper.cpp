// Stands in for the agent in the tests: runs until it is killed.
#include <unistd.h>

int main() {
  for (int i = 0; i < 600; ++i) sleep(1);  // ten minutes at most, should a test lose it
  return 0;
}
