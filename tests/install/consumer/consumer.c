/* Calls the installed layer from C; prints "consumer ok" when it answers as documented. */
#include <serial_port.h>

#include <stdio.h>

int main(void) {
    if (serial_open("/nonexistent/tty", 9600, 8, 1, PARITY_NONE) != SERIAL_ERR_OPEN ||
        serial_close(-1) != SERIAL_ERR_HANDLE) {
        printf("consumer: unexpected result codes\n");
        return 1;
    }
    printf("consumer ok\n");
    return 0;
}
