/*
 * Fixed source texts for the generated ASP.NET Core API: project file, settings, an EF Core
 * context with one WorkItem set, the entity, a controller and the startup code. They connect by
 * name: the Data and Models namespaces imported by the controller and Program, and the "Default"
 * connection string that Program reads and appsettings supplies through its marker.
 */
#include "daemon/jobs/templates/project_templates.hpp"

namespace ov::jobs::templates {

const std::string_view kApiCsproj = R"(<Project Sdk="Microsoft.NET.Sdk.Web">

  <PropertyGroup>
    <TargetFramework>net8.0</TargetFramework>
    <Nullable>enable</Nullable>
    <ImplicitUsings>enable</ImplicitUsings>
  </PropertyGroup>

  <ItemGroup>
    <PackageReference Include="Microsoft.EntityFrameworkCore.Design" Version="8.0.0">
      <PrivateAssets>all</PrivateAssets>
    </PackageReference>
    <PackageReference Include="Pomelo.EntityFrameworkCore.MySql" Version="8.0.2" />
  </ItemGroup>

</Project>
)";

const std::string_view kAppSettingsJson = R"({
  "ConnectionStrings": {
    "Default": "@@CONNECTION_STRING@@"
  }
}
)";

const std::string_view kDbContextCs = R"(using Microsoft.EntityFrameworkCore;
using Yelt.Generated.Api.Models;

namespace Yelt.Generated.Api.Data;

public sealed class ApplicationDbContext(DbContextOptions<ApplicationDbContext> options) : DbContext(options)
{
    public DbSet<WorkItem> WorkItems => Set<WorkItem>();
}
)";

const std::string_view kWorkItemCs = R"(namespace Yelt.Generated.Api.Models;

public sealed class WorkItem
{
    public int Id { get; set; }

    public required string Title { get; set; }

    public string Status { get; set; } = "todo";

    public DateTimeOffset CreatedAtUtc { get; set; } = DateTimeOffset.UtcNow;
}
)";

// List returns items ordered by Id; Create saves before answering so the database-assigned Id is
// known for the Location path.
const std::string_view kWorkItemsControllerCs = R"(using Microsoft.AspNetCore.Mvc;
using Microsoft.EntityFrameworkCore;
using Yelt.Generated.Api.Data;
using Yelt.Generated.Api.Models;

namespace Yelt.Generated.Api.Controllers;

[ApiController]
[Route("api/work-items")]
public sealed class WorkItemsController(ApplicationDbContext db) : ControllerBase
{
    [HttpGet]
    public async Task<IEnumerable<WorkItem>> List() =>
        await db.WorkItems.OrderBy(item => item.Id).ToListAsync();

    [HttpPost]
    public async Task<IActionResult> Create(WorkItem item)
    {
        db.WorkItems.Add(item);
        await db.SaveChangesAsync();
        return Created($"/api/work-items/{item.Id}", item);
    }
}
)";

// /healthz returns a fixed ok body without any database query.
const std::string_view kProgramCs = R"(using Microsoft.EntityFrameworkCore;
using Yelt.Generated.Api.Data;

var builder = WebApplication.CreateBuilder(args);

builder.Services.AddControllers();
builder.Services.AddEndpointsApiExplorer();

var connection = builder.Configuration.GetConnectionString("Default");
builder.Services.AddDbContext<ApplicationDbContext>(options =>
    options.UseMySql(connection, ServerVersion.AutoDetect(connection)));

var app = builder.Build();

app.MapGet("/healthz", () => Results.Ok(new { status = "ok" }));
app.MapControllers();

app.Run();
)";

}  // namespace ov::jobs::templates
