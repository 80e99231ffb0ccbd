/* Touches N bytes of fresh memory once, as a page of N bytes read into one
   block does: what the machine charges for that alone. Usage: touch N */
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    size_t size = argc > 1 ? strtoull(argv[1], NULL, 10) : 0;
    if (size == 0) return 0;
    char* block = malloc(size);
    if (block == NULL) return 1;
    memset(block, 'x', size);
    /* Read back, so that the stores are not dropped. */
    return block[size / 2] == 'x' ? 0 : 1;
}
