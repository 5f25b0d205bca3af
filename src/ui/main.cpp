// Entry point of ark.
int main() { return 0; }
