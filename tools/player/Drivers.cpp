#include "tools/player/Drivers.h"

#include "base/StatusText.h"
#include "platform/sim/sim.h"
#include "processmonitor/ProcessMonitorPublic.h"
#include "registrymonitor/RegistryMonitorPublic.h"

namespace quorvel::player {

bool DriverImagesSupported() { return sim::CanLoadDriverImages(); }

bool Drivers::Load(const std::string& imageDir, std::vector<DriverCheck>* checks,
                   std::string* error) {
    const struct {
        PDRIVER_INITIALIZE Entry;
        const char16_t* Name;
        const char* Text;
        sim::Driver** Driver;
    } drivers[] = {
        {RegistryDriverEntry, u"" QUORVEL_REGISTRY_DRIVER_NAME, QUORVEL_REGISTRY_DRIVER_NAME,
         &registry_},
        {ProcessDriverEntry, u"" QUORVEL_PROCESS_DRIVER_NAME, QUORVEL_PROCESS_DRIVER_NAME,
         &process_},
    };
    for (const auto& d : drivers) {
        DriverCheck check;
        check.Name = d.Text;
        sim::Driver* loaded = nullptr;
        if (imageDir.empty()) {
            check.LoadStatus = sim::LoadDriver(d.Entry, d.Name, &loaded);
        } else {
            std::string refusal;
            check.LoadStatus = sim::LoadDriverImage(imageDir + "/" + check.Name + ".sys", d.Name,
                                                    &loaded, &refusal);
            if (!refusal.empty()) {
                *error = check.Name + " did not load: " + refusal;
                checks->push_back(std::move(check));
                return false;
            }
        }
        check.Loaded = NT_SUCCESS(check.LoadStatus);
        if (!check.Loaded) {
            check.Leftovers = sim::UnloadDriver(loaded);
            *error = check.Name + " did not load: " + base::StatusText(check.LoadStatus);
            checks->push_back(std::move(check));
            return false;
        }
        *d.Driver = loaded;
        checks->push_back(std::move(check));
    }
    return true;
}

void Drivers::Unload(std::vector<DriverCheck>* checks) {
    for (DriverCheck& check : *checks) {
        sim::Driver** driver = check.Name == QUORVEL_REGISTRY_DRIVER_NAME ? &registry_ : &process_;
        if (*driver) {
            check.Leftovers = sim::UnloadDriver(*driver);
            *driver = nullptr;
        }
    }
}

}  // namespace quorvel::player
