/* Stands in for /usr/bin/curl when only the cost of starting a request is measured: it does
 * nothing, so what remains is the program start and the caller's own work. */
int main(void) { return 0; }
