// cp2utf16-cli: the command line front end.
int main() { return 0; }
