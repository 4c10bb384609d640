// Black-box case driver (being written).
int main() { return 0; }
