/* A C source has no namespaces: not read. */
int plain_counter = 0;
