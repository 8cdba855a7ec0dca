// A loadable library without the service exports: the host must refuse it.
extern "C" __attribute__((visibility("default"))) int rykovvarHostTestNothingHere()
{
    return 0;
}
