// A folder of sources outside every package, without a single include.
int main() { return 0; }
