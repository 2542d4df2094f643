// SPDX-License-Identifier: MIT
// Reads an image through ITK and prints its size, fastest axis first, then
// every sample in file order, one per line: what a test compares with the
// samples it packed. Usage: itk_reader HEADER (.nhdr or .mhd)
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageRegionConstIterator.h>
#include <itkMetaImageIOFactory.h>
#include <itkNrrdImageIOFactory.h>

#include <cstdio>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: itk_reader HEADER\n";
    return 2;
  }
  itk::NrrdImageIOFactory::RegisterOneFactory();
  itk::MetaImageIOFactory::RegisterOneFactory();
  // Every sample of the three types is exact in a double.
  using Image = itk::Image<double, 3>;
  auto reader = itk::ImageFileReader<Image>::New();
  reader->SetFileName(argv[1]);
  try {
    reader->Update();
  } catch (const itk::ExceptionObject& error) {
    std::cerr << error << '\n';
    return 1;
  }
  const Image* image = reader->GetOutput();
  const auto size = image->GetLargestPossibleRegion().GetSize();
  std::printf("%lu %lu %lu %s\n", static_cast<unsigned long>(size[0]),
              static_cast<unsigned long>(size[1]), static_cast<unsigned long>(size[2]),
              reader->GetImageIO()
                  ->GetComponentTypeAsString(reader->GetImageIO()->GetComponentType())
                  .c_str());
  itk::ImageRegionConstIterator<Image> sample(image, image->GetLargestPossibleRegion());
  for (sample.GoToBegin(); !sample.IsAtEnd(); ++sample)
    std::printf("%.17g\n", sample.Get());
  return 0;
}
