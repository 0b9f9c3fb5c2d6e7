// Product-like code that needs the C++ runtime (operator new). In a build without one its link
// must fail; the test no_cxx_runtime expects exactly that. The allocation escapes, so that the
// compiler cannot leave it out.
int *volatile kept;

int main() {
    kept = new int(0);
    return *kept;
}
