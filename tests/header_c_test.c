/* The layer's header from a C program: it compiles as C and gives the same codes. */
#include "serial_port.h"

#include <stdio.h>

int main(void) {
    const int codes[] = {SERIAL_ERR_OPEN,    SERIAL_ERR_FLUSH,   SERIAL_ERR_CONFIG,
                         SERIAL_ERR_HANDLE,  SERIAL_ERR_ARGS,    SERIAL_ERR_RX_WAIT,
                         SERIAL_ERR_RX_READ, SERIAL_ERR_TX_WAIT, SERIAL_ERR_TX_WRITE};
    int i;
    /* The array's order is the rule: index 0 must hold -1 and index 8 must hold -9, so
       SERIAL_ERR_HANDLE, at index 3, has to be -4. */
    for (i = 0; i < 9; i++) {
        if (codes[i] != -(i + 1)) {
            printf("code %d is %d\n", i + 1, codes[i]);
            return 1;
        }
    }
    if (PARITY_NONE != 0 || PARITY_ODD != 1 || PARITY_EVEN != 2) {
        printf("parity codes differ\n");
        return 1;
    }
    /* Neither call needs a device: -1 is no descriptor, and the path is not meant to exist. */
    if (serial_close(-1) != SERIAL_ERR_HANDLE ||
        serial_open("/nonexistent/tty", 9600, 8, 1, PARITY_NONE) != SERIAL_ERR_OPEN) {
        printf("calls from C went wrong\n");
        return 1;
    }
    return 0;
}
