// A program that creates its client from a fixed option string, so a test can start it with real arguments and
// see which of the two sources each option came from.
#include "K3.h"

#include <cstdio>

int main()
{
    IK3_Client* client = K3_Create_Client("/K3.Sink=File /K3.Name=FromString /K3.Dir=\"K3 command line\" /K3.Port=1");
    if (!client)
    {
        printf("null\n");
        return 0;
    }
    const char* prefixes[] = {"/K3.Name=", "/K3.Dir=", "/K3.Port=", "plain"};
    printf("type=%u", static_cast<unsigned>(client->Get_Type()));
    for (const char* prefix : prefixes)
    {
        const char* value = client->Get_Argument(prefix);
        printf("|%s%s", prefix, value ? value : "(none)");
    }
    printf("\n");
    client->Release();
    return 0;
}
