/* A server that ends at once: the start scenario's packaged server. */
int main(void) { return 0; }
